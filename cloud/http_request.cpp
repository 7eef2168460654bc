#include "http_request.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "limits.hpp"
#include "messages.hpp"

namespace lanjian::cloud {

namespace http = boost::beast::http;

void set_request_limits(RequestParser& parser) { parser.body_limit(limits::kMaxBodyBytes); }

std::optional<Refused> refusal_for_read_error(boost::beast::error_code ec) {
  if (ec == http::error::body_limit) return Refused{413, msg::kTooLarge, true};
  if (ec == http::error::buffer_overflow) return Refused{400, msg::kLineTooLong, true};
  return std::nullopt;
}

Door to_call(HttpRequest& request) {
  Door door;
  std::string target(request.target());
  door.call.path = target.substr(0, target.find('?'));
  // The parser takes a coding other than chunked as a request without a body, and would serve
  // the bytes after it as the next request (which a proxy in front forwarded as this one's
  // body): refused, and the connection closed.
  if (auto te = request.find(http::field::transfer_encoding);
      te != request.end() && !boost::beast::iequals(te->value(), "chunked")) {
    door.refused = Refused{400, msg::kBadFraming, true};
  } else if (!is_api_path(door.call.path)) {
    door.refused = Refused{404, msg::kNotFound, false};
  } else if (request.method() != http::verb::post) {
    door.refused = Refused{405, msg::kPostOnly, false};
  } else {
    if (auto it = request.find(http::field::authorization); it != request.end())
      door.call.authorization = std::string(it->value());
    door.call.body = std::move(request.body());
  }
  return door;
}

}  // namespace lanjian::cloud
