/*
 * Sends raw bytes over a blocking loopback socket and parses what comes back with Beast. Reads go
 * through a small stream wrapper that polls the socket first, so a silent server leads to an error
 * instead of a hang. A connection keeps its read buffer between answers, which lets several
 * pipelined answers be received one after another. The free functions build request text, run a
 * single exchange and take a start address apart.
 */
#include "http_client.hpp"

#include <utility>  // before any Boost header under C++20

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace lanjian::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An absent header gives nullopt, which differs from a header that is present with an empty value.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

namespace {

// No byte for this long ends a read with timed_out.
constexpr int kReadBoundMs = 20'000;

// The socket as a stream whose reads give up when no byte comes within the bound. (A receive
// timeout on the socket itself would not do: Asio waits on after it.)
struct BoundedStream {
  // Held by reference, so the wrapper must not outlive the socket; it is made afresh for each read
  // operation.
  tcp::socket& socket;

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    pollfd watch{socket.native_handle(), POLLIN, 0};
    // A zero result means that the bound ran out. A close by the peer also wakes poll, and
    // read_some then reports it. The bound starts anew with each call, so a slow but steady answer
    // is not cut off.
    if (::poll(&watch, 1, kReadBoundMs) == 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    return socket.read_some(buffers, ec);
  }
  // Beast's synchronous read requires this throwing form of read_some beside the one with an error
  // code.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

}  // namespace

// The context is declared before the socket that is built on it, so it is destroyed after it. The
// buffer holds bytes read beyond the end of one answer, and the next receive starts with them.
struct Connection::Impl {
  asio::io_context context;
  tcp::socket socket{context};
  beast::flat_buffer buffer;
};

Connection::Connection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect({asio::ip::address_v4::loopback(), port});
  impl_->socket.set_option(tcp::no_delay(true));
}

Connection::~Connection() = default;

void Connection::send(std::string_view bytes) {
  // asio::write repeats until all bytes are out and throws if the connection fails.
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

Reply Connection::receive(bool to_head) {
  http::response_parser<http::string_body> parser;
  parser.skip(to_head);
  // Beast's default body limit for responses would reject large answers.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  BoundedStream stream{impl_->socket};
  http::read(stream, impl_->buffer, parser, ec);
  Reply reply;
  // A timeout, an early close and a malformed answer all end here as status 0 with no headers or
  // body.
  if (ec) return reply;
  const auto& message = parser.get();
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = message.body();
  return reply;
}

bool Connection::closed_without_answer(std::chrono::seconds bound) {
  // Bytes left over from an earlier read already count as something sent.
  if (impl_->buffer.size() > 0) return false;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    char byte;
    beast::error_code ec;
    BoundedStream stream{impl_->socket};
    std::size_t n = stream.read_some(asio::buffer(&byte, 1), ec);
    // The read bound ran out: wait on while `bound` allows.
    if (ec == asio::error::timed_out && std::chrono::steady_clock::now() < give_up) continue;
    // A reset counts as a close too. A received byte makes n equal to 1 and gives false, as does a
    // timeout once the bound has passed.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
}

Reply round_trip(std::uint16_t port, std::string_view raw_request) {
  Connection connection(port);
  connection.send(raw_request);
  return connection.receive();
}

std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         std::string_view extra_headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(host).append("\r\n");
  text.append(extra_headers);
  // A POST with an empty body still states "Content-Length: 0"; other methods without a body carry
  // no length.
  if (!body.empty() || method == "POST")
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

StartAddress split_start_address(const std::string& address) {
  constexpr std::string_view kScheme = "http://";
  if (address.rfind(kScheme, 0) != 0) throw std::runtime_error("bad start address " + address);
  std::size_t slash = address.find('/', kScheme.size());
  StartAddress parts;
  parts.host = address.substr(kScheme.size(), slash - kScheme.size());
  parts.origin = address.substr(0, slash);
  parts.prefix = address.substr(slash);
  parts.port = static_cast<std::uint16_t>(std::stoi(parts.host.substr(parts.host.find(':') + 1)));
  return parts;
}

}  // namespace lanjian::test
