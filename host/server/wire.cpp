#include "wire.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace lanjian::server::detail {
namespace {

// Holds back partial packets while it lives (TCP_CORK), for a header followed by a file.
class Cork {
 public:
  explicit Cork(tcp::socket& socket) : fd_(socket.native_handle()) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

// Sends `length` bytes of a file from `span` with sendfile, waiting whenever the socket is full.
asio::awaitable<beast::error_code> send_file(tcp::socket& socket, FileSpan span,
                                             std::uint64_t length, WriteWatch& watch) {
  // sendfile moves at most about 2 GiB per call.
  constexpr std::uint64_t kMaxPerCall = std::uint64_t{1} << 30;
  auto offset = static_cast<off_t>(span.offset);
  beast::error_code ec;
  while (length > 0) {
    ssize_t sent = ::sendfile(socket.native_handle(), span.fd, &offset,
                              static_cast<std::size_t>(std::min(length, kMaxPerCall)));
    if (sent > 0) {
      length -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch.write_waits();
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      watch.write_moves();
      continue;
    }
    // The file ended early or the peer went away.
    co_return sent == 0 ? beast::error_code(asio::error::eof)
                        : beast::error_code(errno, boost::system::system_category());
  }
  co_return ec;
}

}  // namespace

asio::awaitable<beast::error_code> write_all(tcp::socket& socket,
                                             const std::vector<asio::const_buffer>& buffers,
                                             WriteWatch& watch) {
  beast::error_code ec;
  const std::size_t written = asio::write(socket, buffers, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
  rest.consume(written);
  while (beast::buffer_bytes(rest) > 0) {
    watch.write_waits();
    ec = {};
    const std::size_t moved =
        co_await socket.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    watch.write_moves();
    rest.consume(moved);
  }
  co_return ec;
}

asio::awaitable<beast::error_code> write_head_and_file(tcp::socket& socket,
                                                       const std::vector<asio::const_buffer>& head,
                                                       FileSpan span, std::uint64_t length,
                                                       WriteWatch& watch) {
  Cork cork(socket);
  beast::error_code ec = co_await write_all(socket, head, watch);
  if (!ec) ec = co_await send_file(socket, span, length, watch);
  co_return ec;
}

void mark_close(Response& response) {
  response.keep_alive(false);
  // For an HTTP/1.0 request keep_alive(false) only drops a keep-alive field; the closing is
  // said in so many words either way.
  response.set(http::field::connection, "close");
}

}  // namespace lanjian::server::detail
