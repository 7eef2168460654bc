// Writing answers to a page's connection: the header laid out flat and the body pieces (or a
// file stretch) in one gathered write.
#pragma once

#include "gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <type_traits>
#include <vector>

namespace lanjian::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Told when a write has to wait for the peer to take bytes, and when bytes go out again. The
// connection closes one whose peer takes nothing for too long, and its cap may shed one that
// waits, so that readers who never read cannot hold every connection.
class WriteWatch {
 public:
  virtual void write_waits() = 0;
  virtual void write_moves() = 0;

 protected:
  ~WriteWatch() = default;
};

// The status line and header fields of an answer, as they go on the wire. Beast keeps the
// fields; laying them out flat here lets the header and the body leave in one gathered write
// without Beast's general serializer, which costs more than the rest of a clip answer together.
template <class Body>
void wire_head(const http::response<Body>& response, std::string& head) {
  head.assign(response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head.append(std::to_string(response.result_int())).append(" ");
  head.append(response.reason()).append("\r\n");
  for (const auto& field : response)
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  head.append("\r\n");
}

// Writes `buffers` whole. Most answers fit the socket's send buffer, so a direct write finishes
// them without a trip through the event loop; what does not fit goes on asynchronously from
// where the direct write stopped, each wait for the peer told to `watch`. (The socket is in
// non-blocking mode: the direct write never waits.)
asio::awaitable<beast::error_code> write_all(tcp::socket& socket,
                                             const std::vector<asio::const_buffer>& buffers,
                                             WriteWatch& watch);

// Writes the header `head` followed by `length` bytes of a file from `span` (sendfile), the
// header in the same packet as the first file bytes.
asio::awaitable<beast::error_code> write_head_and_file(tcp::socket& socket,
                                                       const std::vector<asio::const_buffer>& head,
                                                       FileSpan span, std::uint64_t length,
                                                       WriteWatch& watch);

// Writes an answer: its header, then its body pieces, or the file stretch the decision names.
// `head` and `buffers` are the connection's own, kept between answers so that their storage is
// reused.
template <class Body>
asio::awaitable<beast::error_code> write_response(tcp::socket& socket,
                                                  const http::response<Body>& response,
                                                  std::string& head,
                                                  std::vector<asio::const_buffer>& buffers,
                                                  WriteWatch& watch,
                                                  const Decision* from_file = nullptr) {
  wire_head(response, head);
  buffers.clear();
  buffers.push_back(asio::buffer(head));
  if (from_file)
    co_return co_await write_head_and_file(socket, buffers, *from_file->file_body,
                                           from_file->file_length, watch);
  if constexpr (std::is_same_v<Body, PiecesBody>) {
    const PiecesBody::value_type& body = response.body();
    for (const PiecesBody::Piece& piece : body.pieces) {
      std::string_view bytes = body.piece(piece);
      if (!bytes.empty()) buffers.emplace_back(bytes.data(), bytes.size());
    }
  }
  co_return co_await write_all(socket, buffers, watch);
}

// Says in the answer that the connection closes after it.
void mark_close(Response& response);

}  // namespace lanjian::server::detail
