// The request gate: what it decides for a request whose header has been read, and the Beast types
// it shares with the file service, the clip endpoint, the relay and the connections. Internal to
// the server: Beast is slow to compile, so only the server's own translation units include this.
#pragma once

#include <utility>  // before any Boost header under C++20

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clip_index.hpp"
#include "content_set.hpp"

namespace lanjian::server::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A response body made of pieces: views into the content set (never copied) and texts the
// server generated (refusals, multipart part headers). The session writes the header and all
// pieces in one gathered write.
struct PiecesBody {
  struct Piece {
    int owned = -1;         // index into `owned`, or -1 for `view`
    std::string_view view;  // bytes that outlive the response (content set members)
  };
  struct value_type {
    std::vector<std::string> owned;
    std::vector<Piece> pieces;

    void add_view(std::string_view bytes) { pieces.push_back({-1, bytes}); }
    void add_text(std::string text) {
      owned.push_back(std::move(text));
      pieces.push_back({static_cast<int>(owned.size() - 1), {}});
    }
    void clear() { owned.clear(), pieces.clear(); }
    std::string_view piece(const Piece& p) const {
      return p.owned < 0 ? p.view : std::string_view(owned[static_cast<std::size_t>(p.owned)]);
    }
  };

  static std::uint64_t size(const value_type& body) {
    std::uint64_t n = 0;
    for (const Piece& p : body.pieces) n += body.piece(p).size();
    return n;
  }
};

using Response = http::response<PiecesBody>;
// A request whose header has been read (its body may still be on its way).
using RequestHeader = http::request<http::string_body>;

// Everything the server shares between connections. Written once by `serve` before the first
// connection is accepted, only read afterwards.
struct Site {
  std::string listener_address;  // "127.0.0.1:PORT", the only Host the gate lets in
  std::string local_origin;      // "http://" + listener_address, the only Origin the relay accepts
  std::string prefix;            // "/" + 40 lowercase hex digits + "/"
  std::shared_ptr<const ContentSet> content;
  ClipIndex clips;
  std::string_view pack;  // the clip pack, in place
  std::optional<FileSpan> pack_file;
  ClipIndex examples;              // headword -> its examples record in examples_pack
  std::string_view examples_pack;  // the examples pack, in place
  std::string cloud_origin;
  std::string ai_url;
};

// What the gate made of a request whose header has been read.
struct Decision {
  Response response;          // the answer, unless the relay still has to forward
  std::string forward_url;    // non-empty: read the body, then forward it here
  std::string authorization;  // the page's first Authorization value, for the forwarded request
  // Set when the body goes out straight from a file (large embedded members): the response then
  // carries the header only, and file_length bytes follow from the file.
  std::optional<FileSpan> file_body;
  std::uint64_t file_length = 0;
};

// Checks the host and the access prefix, sets the gate's headers, strips the prefix and hands
// the request to the clip endpoint, the file service or the relay's checks by its method.
Decision route(const Site& site, const RequestHeader& request);

// The plain error reply: the status, a plain-text type, nosniff, and the text plus a line feed.
// Headers set earlier stay.
void plain_error(Response& response, http::status status, std::string_view text);

}  // namespace lanjian::server::detail
