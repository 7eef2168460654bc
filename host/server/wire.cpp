#include "wire.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "os.hpp"

namespace lanjian::server::detail {
namespace {

// Holds back partial packets while it lives, for a header followed by a file.
class Cork {
 public:
  explicit Cork(tcp::socket& socket) : socket_(socket) { os::hold_partial_packets(socket_, true); }
  ~Cork() { os::hold_partial_packets(socket_, false); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  tcp::socket& socket_;
};

}  // namespace

asio::awaitable<beast::error_code> write_all(tcp::socket& socket,
                                             const std::vector<asio::const_buffer>& buffers) {
  beast::error_code ec;
  std::size_t written = asio::write(socket, buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
    rest.consume(written);
    co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

asio::awaitable<beast::error_code> write_head_and_file(tcp::socket& socket,
                                                       const std::vector<asio::const_buffer>& head,
                                                       FileSpan span, std::uint64_t length) {
  Cork cork(socket);
  beast::error_code ec = co_await write_all(socket, head);
  if (!ec) ec = co_await os::send_file(socket, span, length);
  co_return ec;
}

void mark_close(Response& response) {
  response.keep_alive(false);
  // For an HTTP/1.0 request keep_alive(false) only drops a keep-alive field; the closing is
  // said in so many words either way.
  response.set(http::field::connection, "close");
}

}  // namespace lanjian::server::detail
