/*
 * Turns a request path into a member of the content set and fills the Decision with a status,
 * headers and either body pieces or a file span. file_service chooses between a redirect, an error
 * and a member; serve_bytes then resolves the Range header against the member's size. The clip and
 * examples endpoints enter at serve_bytes directly, with bytes they cut from their packs.
 */
#include "file_service.hpp"

#include <cstring>
#include <random>
#include <vector>

#include "hex.hpp"
#include "limits.hpp"
#include "ranges.hpp"

namespace lanjian::server::detail {
namespace {

// The file service's error replies carry no caching or validator headers.
void file_error(Response& response, http::status status, std::string_view text) {
  for (http::field f : {http::field::cache_control, http::field::etag, http::field::last_modified,
                        http::field::content_encoding})
    response.erase(f);
  plain_error(response, status, text);
}

void redirect(Response& response, std::string location, std::string_view query) {
  // The query arrives without its question mark, so it is put back here, and an empty query adds
  // none.
  if (!query.empty()) location.append("?").append(query);
  response.result(http::status::moved_permanently);
  response.set(http::field::location, location);
  response.body().clear();
}

std::string multipart_boundary() {
  // One generator per thread, so concurrent requests need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  unsigned char bytes[32];
  for (std::size_t i = 0; i < sizeof bytes; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes + i, &word, 8);
  }
  std::string boundary;
  append_hex(boundary, bytes, sizeof bytes);
  return boundary;
}

}  // namespace

std::string_view content_type_of(std::string_view name) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".json", "application/json"},         {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".clips", "application/octet-stream"},
  };
  // Only the end of the name is compared, and letter case counts: "a.json" does not match ".js".
  for (const Type& t : kTypes)
    if (name.ends_with(t.extension)) return t.type;
  return "application/octet-stream";
}

// Works as a stack of segments: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives
// "/a/c". A ".." on an empty stack is dropped, and the result starts with a slash in every case.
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

void serve_bytes(Decision& decision, const RequestHeader& request, std::string_view bytes,
                 std::string_view type, std::optional<FileSpan> file) {
  Response& response = decision.response;
  const std::uint64_t size = bytes.size();
  // One stretch of the resource as the body: from the file when it is large and has one.
  auto send_stretch = [&](std::uint64_t first, std::uint64_t length) {
    // A file span leaves the body empty and records only where the stretch lies; shorter
    // stretches, or bytes without a file, go into the body as a view.
    if (file && length >= kSendfileMinimum) {
      decision.file_body = FileSpan{file->fd, file->offset + first};
      decision.file_length = length;
    } else {
      response.body().add_view(bytes.substr(first, length));
    }
  };
  // Without validators no If-Range can match, so a conditional range gets the whole resource.
  std::string_view range_header =
      request.count(http::field::if_range) ? std::string_view{} : request[http::field::range];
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
      // The last position is inclusive, hence the minus one: 500 bytes from 0 out of 1234 read
      // "bytes 0-499/1234".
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
      // Several ranges go through the body whatever their size, because the Decision is given a
      // single file span and the part headers must stand between the stretches.
      std::string boundary = multipart_boundary();
      response.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
      bool first = true;
      for (const ByteRange& r : ranges.ranges) {
        // The line break before a later delimiter belongs to the delimiter, not to the bytes of
        // the part before it.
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
      // The two dashes after the boundary mark the end of the last part.
      response.body().add_text("\r\n--" + boundary + "--\r\n");
      break;
  }
  // Reached by whole and partial answers only; both refusals have returned above.
  response.set(http::field::accept_ranges, "bytes");
}

void file_service(const Site& site, const RequestHeader& request, std::string_view path,
                  std::string_view query, Decision& decision) {
  Response& response = decision.response;
  // Tested on the path as received, before cleaning, so that a folder's index is served under one
  // address, the folder itself.
  if (path.ends_with("/index.html")) return redirect(response, "./", query);
  std::string cleaned = clean_path(path);
  // Member names have no leading slash: "/app.js" looks up "app.js", and the bare root stands for
  // the index page.
  std::string name = cleaned == "/" ? "index.html" : cleaned.substr(1);
  const ContentSet::Member* member = site.content->member(name);
  if (!member) return file_error(response, http::status::not_found, kNotFound);
  // The lookup comes first, so an unknown name with a trailing slash gets 404 rather than a
  // redirect. The slash must be read from the raw path, as clean_path has dropped it.
  if (cleaned != "/" && path.ends_with('/')) return redirect(response, "../" + name, query);
  serve_bytes(decision, request, member->bytes, content_type_of(name), member->file);
}

}  // namespace lanjian::server::detail
