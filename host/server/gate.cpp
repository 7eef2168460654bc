/*
 * Turns a request header into a Decision by checks in a fixed order: host first, then secret path
 * prefix, then method. A request failing either of the first two gets the same 404, before the
 * gate's headers are set; later answers start with those headers. The chosen endpoint then fills
 * in the Decision it is passed by reference.
 */
#include "gate.hpp"

#include "clip_endpoint.hpp"
#include "examples_endpoint.hpp"
#include "file_service.hpp"
#include "limits.hpp"
#include "query.hpp"
#include "relay.hpp"

namespace lanjian::server::detail {
namespace {

// The host a request names and its target without the scheme and authority. A request line
// with a full address names its host there; otherwise the Host header does (exactly one).
struct Named {
  // Both views point into the request's own header storage, so they are valid only while the
  // request is unchanged.
  std::string_view host;
  std::string_view target;
  bool ok = false;
};

Named named_host(const RequestHeader& request) {
  std::string_view target = request.target();
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    return {authority, end == std::string_view::npos ? std::string_view{} : rest.substr(end), true};
  }
  auto hosts = request.equal_range(http::field::host);
  // No Host header, or more than one, leaves `ok` false, so the request is refused rather than one
  // value being picked.
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return {};
  return {hosts.first->value(), target, true};
}

void set_gate_headers(Response& response) {
  response.set("Referrer-Policy", kReferrerPolicy);
  response.set(http::field::cache_control, kCacheControl);
  response.set("Content-Security-Policy", kContentSecurityPolicy);
}

}  // namespace

void plain_error(Response& response, http::status status, std::string_view text) {
  response.result(status);
  // A length set for an earlier body would not match the text added below.
  response.erase(http::field::content_length);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body().clear();
  response.body().add_text(std::string(text) + "\n");
}

Decision route(const Site& site, const RequestHeader& request) {
  Decision decision;
  Response& response = decision.response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());

  Named named = named_host(request);
  if (!named.ok || named.host != site.listener_address) {
    plain_error(response, http::status::not_found, kNotFound);
    return decision;
  }
  std::string_view target = named.target;
  std::size_t question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  auto decoded = decode_path(target.substr(0, question));
  // This check also keeps the substr below in range: with a 42-character prefix it drops 41, so
  // "/<40 digits>/voice" becomes "/voice". That view points into `decoded`, which ends with this
  // function, so no endpoint may keep it.
  if (!decoded || !decoded->starts_with(site.prefix)) {
    plain_error(response, http::status::not_found, kNotFound);
    return decision;
  }
  set_gate_headers(response);
  // What follows the prefix, with the prefix's closing slash as its leading "/".
  const std::string_view path = std::string_view(*decoded).substr(site.prefix.size() - 1);

  // Compared by exact text, so HEAD and every method besides GET and POST end in the 403.
  std::string_view method = request.method_string();
  if (method == "GET") {
    if (path == "/voice")
      clip_endpoint(site, request, query, decision);
    else if (path == "/examples")
      examples_endpoint(site, request, query, decision);
    else
      file_service(site, request, path, query, decision);
  } else if (method == "POST") {
    relay_checks(site, request, path, decision);
  } else {
    plain_error(response, http::status::forbidden, kForbidden);
  }
  return decision;
}

}  // namespace lanjian::server::detail
