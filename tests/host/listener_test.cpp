// The listener holds its port alone: a second copy of the program, or another program on the
// port, must make the start fail (the port message), in either order.
#include <utility>  // before any Boost header under C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <memory>

#include "content_set.hpp"
#include "http_client.hpp"
#include "serve.hpp"

namespace lanjian::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::shared_ptr<server::ContentSet> one_page() {
  auto content = std::make_shared<server::ContentSet>();
  content->add_copy("index.html", "<!doctype html><title>listener test</title>");
  return content;
}

// A listener of another program that asks to share addresses (SO_REUSEADDR), on `port` (0: any).
tcp::acceptor sharing_listener(net::io_context& io, std::uint16_t port,
                               boost::system::error_code& ec) {
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({net::ip::address_v4::loopback(), port}, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  return acceptor;
}

// On Windows SO_REUSEADDR lets a second socket bind a port that a listener without
// SO_EXCLUSIVEADDRUSE holds, so both orders would start "successfully" there. Wine cannot show
// this: it maps the options onto Linux sockets, where a listening port is never shared, so the
// test passes under wine either way and only a real Windows machine checks the option.
TEST(Listener, HoldsItsPortAloneInEitherOrder) {
  net::io_context io;
  {
    SCOPED_TRACE("another program first");
    boost::system::error_code ec;
    tcp::acceptor other = sharing_listener(io, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    const server::ServeResult started =
        server::serve({.port = other.local_endpoint().port()}, one_page());
    EXPECT_FALSE(started) << "started beside another listener: " << started.start_address;
  }
  {
    SCOPED_TRACE("the program first");
    const server::ServeResult started = server::serve({.port = 0}, one_page());
    ASSERT_TRUE(started) << started.error.message();
    const std::uint16_t port = split_start_address(started.start_address).port;
    boost::system::error_code ec;
    tcp::acceptor other = sharing_listener(io, port, ec);
    EXPECT_TRUE(ec) << "another listener took the program's port " << port;
  }
}

}  // namespace
}  // namespace lanjian::test
