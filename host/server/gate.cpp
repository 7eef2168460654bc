// The request gate, the file service, the clip endpoint and the relay's own checks.
#include "http.hpp"

#include <random>

#include "limits.hpp"
#include "query.hpp"
#include "ranges.hpp"

namespace lanjian::server::detail {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The host a request names and its target without the scheme and authority. A request line
// with a full address names its host there; otherwise the Host header does (exactly one).
struct Named {
  std::string_view host;
  std::string_view target;
  bool ok = false;
};

Named named_host(const RequestHeader& request) {
  std::string_view target = request.target();
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!starts_with_nocase(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    return {authority, end == std::string_view::npos ? std::string_view{} : rest.substr(end), true};
  }
  auto hosts = request.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return {};
  return {hosts.first->value(), target, true};
}

void set_gate_headers(Response& response) {
  response.set("Referrer-Policy", kReferrerPolicy);
  response.set(http::field::cache_control, kCacheControl);
  response.set("Content-Security-Policy", kContentSecurityPolicy);
}

// The file service's error replies carry no caching or validator headers.
void file_error(Response& response, http::status status, std::string_view text) {
  for (http::field f : {http::field::cache_control, http::field::etag, http::field::last_modified,
                        http::field::content_encoding})
    response.erase(f);
  plain_error(response, status, text);
}

void redirect(Response& response, std::string location, std::string_view query) {
  if (!query.empty()) location.append("?").append(query);
  response.result(http::status::moved_permanently);
  response.set(http::field::location, location);
  response.body().clear();
}

std::string_view content_type_of(std::string_view name) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".svg", "image/svg+xml"},
      {".json", "application/json"},           {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},   {".clips", "application/octet-stream"},
  };
  for (const Type& t : kTypes)
    if (name.ends_with(t.extension)) return t.type;
  return "application/octet-stream";
}

// Resolves "." and "..", collapses repeated slashes and drops a trailing slash; never climbs
// above the root.
std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (std::string_view s : segments) cleaned.append("/").append(s);
  return cleaned.empty() ? "/" : cleaned;
}

std::string multipart_boundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string boundary;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t word = random();
    for (int j = 0; j < 16; ++j, word >>= 4) boundary.push_back(kDigits[word & 15]);
  }
  return boundary;
}

// Answers a GET for `bytes` as a resource of its own, byte ranges included.
void serve_bytes(Decision& decision, const RequestHeader& request, std::string_view bytes,
                 std::string_view type, std::optional<FileSpan> file) {
  Response& response = decision.response;
  const std::uint64_t size = bytes.size();
  // One stretch of the resource as the body: from the file when it is large and has one.
  auto send_stretch = [&](std::uint64_t first, std::uint64_t length) {
    if (file && length >= kSendfileMinimum) {
      decision.file_body = FileSpan{file->fd, file->offset + first};
      decision.file_length = length;
    } else {
      response.body().add_view(bytes.substr(first, length));
    }
  };
  // Without validators no If-Range can match, so a conditional range gets the whole resource.
  std::string_view range_header = request.count(http::field::if_range) ? std::string_view{}
                                                                       : request[http::field::range];
  RangeRequest ranges = resolve_ranges(range_header, size);
  switch (ranges.outcome) {
    case RangeOutcome::invalid:
      file_error(response, http::status::range_not_satisfiable, kInvalidRange);
      return;
    case RangeOutcome::no_overlap:
      response.set(http::field::content_range, "bytes */" + std::to_string(size));
      file_error(response, http::status::range_not_satisfiable, kNoOverlap);
      return;
    case RangeOutcome::whole:
      response.result(http::status::ok);
      response.set(http::field::content_type, type);
      send_stretch(0, size);
      break;
    case RangeOutcome::partial:
      response.result(http::status::partial_content);
      auto content_range = [size](const ByteRange& r) {
        return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) +
               "/" + std::to_string(size);
      };
      if (ranges.ranges.size() == 1) {
        const ByteRange& r = ranges.ranges.front();
        response.set(http::field::content_type, type);
        response.set(http::field::content_range, content_range(r));
        send_stretch(r.first, r.length);
        break;
      }
      std::string boundary = multipart_boundary();
      response.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
      bool first = true;
      for (const ByteRange& r : ranges.ranges) {
        std::string head = first ? "--" : "\r\n--";
        head.append(boundary)
            .append("\r\nContent-Range: ")
            .append(content_range(r))
            .append("\r\nContent-Type: ")
            .append(type)
            .append("\r\n\r\n");
        response.body().add_text(std::move(head));
        response.body().add_view(bytes.substr(r.first, r.length));
        first = false;
      }
      response.body().add_text("\r\n--" + boundary + "--\r\n");
      break;
  }
  response.set(http::field::accept_ranges, "bytes");
}

void file_service(const Site& site, const RequestHeader& request, const std::string& path,
                  std::string_view query, Decision& decision) {
  Response& response = decision.response;
  if (path.ends_with("/index.html")) return redirect(response, "./", query);
  std::string cleaned = clean_path(path);
  std::string name = cleaned == "/" ? "index.html" : cleaned.substr(1);
  const ContentSet::Member* member = site.content->member(name);
  if (!member) return file_error(response, http::status::not_found, kNotFound);
  if (cleaned != "/" && path.ends_with('/')) return redirect(response, "../" + name, query);
  serve_bytes(decision, request, member->bytes, content_type_of(name), member->file);
}

void clip_endpoint(const Site& site, const RequestHeader& request, std::string_view query,
                   Decision& decision) {
  std::string word = first_form_value(query, "word");
  auto clip = word.empty() ? std::nullopt : site.clips.find(word);
  if (!clip) return plain_error(decision.response, http::status::not_found, kNotFound);
  std::optional<FileSpan> file;
  if (site.pack_file) file = FileSpan{site.pack_file->fd, site.pack_file->offset + clip->offset};
  serve_bytes(decision, request, site.pack.substr(clip->offset, clip->length), "audio/mpeg", file);
}

// The relay's checks before it reads the body; on success the decision names the destination.
void relay_checks(const Site& site, const RequestHeader& request, const std::string& path,
                  Decision& decision) {
  Response& response = decision.response;
  if (request[http::field::origin] != site.local_origin ||
      request[http::field::content_type] != "application/json")
    return plain_error(response, http::status::forbidden, kForbidden);
  if (path == kAiPath) {
    decision.forward_url = site.ai_url;
  } else {
    for (std::string_view listed : kCloudPaths)
      if (path == listed) decision.forward_url = site.cloud_origin + path;
  }
  if (decision.forward_url.empty())
    return plain_error(response, http::status::not_found, kNotFound);
  decision.authorization = std::string(request[http::field::authorization]);
}

}  // namespace

void plain_error(Response& response, http::status status, std::string_view text) {
  response.result(status);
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
  std::string_view query = question == std::string_view::npos ? std::string_view{}
                                                              : target.substr(question + 1);
  auto decoded = decode_path(target.substr(0, question));
  if (!decoded || !decoded->starts_with(site.prefix)) {
    plain_error(response, http::status::not_found, kNotFound);
    return decision;
  }
  set_gate_headers(response);
  std::string path = "/" + decoded->substr(site.prefix.size());

  std::string_view method = request.method_string();
  if (method == "GET") {
    if (path == "/voice")
      clip_endpoint(site, request, query, decision);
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
