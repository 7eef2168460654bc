// The listener, the access prefix and one coroutine per connection.
#include "http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/sendfile.h>

#include <atomic>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include "forward.hpp"
#include "limits.hpp"
#include "serve.hpp"

#ifndef LANJIAN_CLOUD_ORIGIN_DEFAULT
#error "LANJIAN_CLOUD_ORIGIN_DEFAULT must be defined by the build"
#endif
#ifndef LANJIAN_AI_URL_DEFAULT
#error "LANJIAN_AI_URL_DEFAULT must be defined by the build"
#endif

namespace lanjian::server {
namespace detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes asked of the socket at once while waiting for a kept-alive connection's next request.
constexpr std::size_t kReadChunk = 4096;

std::error_code random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

struct Server {
  Site site;
  // One single-threaded context per worker: each connection lives on one of them, so its
  // coroutine never runs on two threads at once and the contexts share no lock.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  // The forwarding client runs on a context of its own, so TLS work never holds up file serving.
  asio::io_context relay_context{1};
  std::unique_ptr<ForwardClient> client;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::size_t> next_worker{0};
};

// Waits on the page's connection while its request is forwarded: when the page goes away (end of
// stream or error), the forwarded exchange is abandoned. Pipelined bytes just end the watch.
void watch_page(tcp::socket& socket, ForwardCancel cancel, std::shared_ptr<bool> answered) {
  socket.async_wait(tcp::socket::wait_read,
                    [&socket, cancel, answered](const beast::error_code& ec) {
                      if (*answered) return;  // the session has moved on; the socket may be gone
                      if (!ec) {
                        char byte;
                        beast::error_code peek_error;
                        std::size_t n = socket.receive(asio::buffer(&byte, 1),
                                                       tcp::socket::message_peek, peek_error);
                        if (n > 0 && !peek_error) return;
                      }
                      cancel.cancel();
                    });
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One accepted connection and its deadline. A single timer per connection enforces whichever
// deadline is current; moving a deadline later costs nothing (the timer, when it fires early,
// just waits again), so a kept-alive connection does no timer work per request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket)
      : socket(std::move(socket)), timer_(this->socket.get_executor()) {}

  tcp::socket socket;

  // At `when` the socket is closed (idle, header, whole request), or with `cancel_only` the
  // pending read is cancelled instead, so that an answer can still be written.
  void deadline_at(Clock::time_point when, bool cancel_only = false) {
    deadline_ = when;
    cancel_only_ = cancel_only;
    if (when < armed_) arm(when);
  }
  void no_deadline() { deadline_ = Clock::time_point::max(); }
  void finish() {
    finished_ = true;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), when](const beast::error_code& ec) {
      if (ec || self->finished_ || self->armed_ != when) return;
      self->armed_ = Clock::time_point::max();
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->arm(self->deadline_);
      beast::error_code ignored;
      if (self->cancel_only_)
        self->socket.cancel(ignored);
      else
        self->socket.close(ignored);
    });
  }

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // when the pending wait fires
  bool cancel_only_ = false;
  bool finished_ = false;
};

using Parser = http::request_parser<http::string_body>;

// Reads the next request's line and headers. Bytes already buffered (pipelined requests) are
// parsed at once. On a connection's first request the server is reading from the moment it
// accepted: `started` is that moment and the header deadline is already set. A later request
// starts with its first byte, and its deadline is only set when the header did not come whole in
// the first read.
asio::awaitable<beast::error_code> read_header(Connection& connection, beast::flat_buffer& buffer,
                                               Parser& parser, Clock::time_point& started,
                                               bool first) {
  beast::error_code ec;
  bool begun = first || buffer.size() > 0;
  if (begun && !first) started = Clock::now();
  bool deadline_set = first;
  for (;;) {
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
      ec = {};
      if (used > 0 && buffer.size() > 0) continue;
    }
    if (begun && !deadline_set) {
      connection.deadline_at(started + kHeaderReadLimit);
      deadline_set = true;
    }
    std::size_t n = co_await connection.socket.async_read_some(
        buffer.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof)
        ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      co_return ec;
    }
    buffer.commit(n);
    if (!begun) {
      begun = true;
      started = Clock::now();
    }
  }
}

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
                                             std::uint64_t length) {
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
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    // The file ended early or the peer went away.
    co_return sent == 0 ? beast::error_code(asio::error::eof)
                        : beast::error_code(errno, boost::system::system_category());
  }
  co_return ec;
}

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
// where the direct write stopped. (The socket is in non-blocking mode: the direct write never
// waits.)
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

// Writes an answer: its header, then its body pieces, or the file stretch the decision names.
// `head` and `buffers` are the connection's own, kept between answers so that their storage is
// reused.
template <class Body>
asio::awaitable<beast::error_code> write_response(tcp::socket& socket,
                                                  const http::response<Body>& response,
                                                  std::string& head,
                                                  std::vector<asio::const_buffer>& buffers,
                                                  const Decision* from_file = nullptr) {
  wire_head(response, head);
  buffers.clear();
  buffers.push_back(asio::buffer(head));
  if (from_file) {
    // Corked, the header leaves in the same packet as the first file bytes.
    Cork cork(socket);
    beast::error_code ec = co_await write_all(socket, buffers);
    if (!ec) ec = co_await send_file(socket, *from_file->file_body, from_file->file_length);
    co_return ec;
  }
  if constexpr (std::is_same_v<Body, PiecesBody>) {
    const PiecesBody::value_type& body = response.body();
    for (const PiecesBody::Piece& piece : body.pieces) {
      std::string_view bytes = body.piece(piece);
      if (!bytes.empty()) buffers.emplace_back(bytes.data(), bytes.size());
    }
  }
  co_return co_await write_all(socket, buffers);
}

// Says in the answer that the connection closes after it.
void mark_close(Response& response) {
  response.keep_alive(false);
  // For an HTTP/1.0 request keep_alive(false) only drops a keep-alive field; the closing is
  // said in so many words either way.
  response.set(http::field::connection, "close");
}

// What the forwarding client reported, handed over to the session's own executor in order.
struct Relayed {
  struct Event {
    enum Kind { head, piece, end } kind;
    unsigned status = 0;
    std::optional<std::uint64_t> length;
    std::string bytes;
    std::function<void()> more;
    ForwardError error = ForwardError::ok;
  };
  explicit Relayed(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;
  std::deque<Event> events;
};

asio::awaitable<Relayed::Event> next_event(Relayed& relayed) {
  while (relayed.events.empty()) {
    beast::error_code ec;
    relayed.wake.expires_at(Clock::time_point::max());
    co_await relayed.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Relayed::Event event = std::move(relayed.events.front());
  relayed.events.pop_front();
  co_return event;
}

// How a relayed answer went: none came (the caller answers 502), it was copied whole (the
// connection may go on), or it broke off (the page's answer is incomplete; close the connection).
enum class RelayEnd { no_answer, whole, cut };

// Forwards the request and copies the destination's answer through to the page as it arrives:
// its status with the gate's headers and the relay's type, then the body piece by piece, each
// read from the destination only after the page's write of the one before. The body is framed
// by the length the destination declared (at most kRelayAnswerLimit), else chunked, else (an
// HTTP/1.0 page) by closing the connection.
asio::awaitable<RelayEnd> relay(Server& server, tcp::socket& socket, Response& response,
                                unsigned version, bool& close_after, std::string url,
                                std::string authorization, std::string body, std::string& head,
                                std::vector<asio::const_buffer>& buffers) {
  auto executor = co_await asio::this_coro::executor;
  auto relayed = std::make_shared<Relayed>(executor);
  auto hand_over = [relayed, executor](Relayed::Event event) {
    asio::post(executor, [relayed, event = std::move(event)]() mutable {
      relayed->events.push_back(std::move(event));
      relayed->wake.cancel();
    });
  };
  using Event = Relayed::Event;
  ForwardSink sink;
  sink.head = [hand_over](unsigned status, std::optional<std::uint64_t> length) {
    hand_over(Event{.kind = Event::head, .status = status, .length = length});
  };
  sink.body = [hand_over](std::string bytes, std::function<void()> more) {
    hand_over(Event{.kind = Event::piece, .bytes = std::move(bytes), .more = std::move(more)});
  };
  sink.end = [hand_over](ForwardError error) {
    hand_over(Event{.kind = Event::end, .error = error});
  };
  auto answered = std::make_shared<bool>(false);
  ForwardCancel cancel;
  server.client->stream(std::move(url), std::move(authorization), std::move(body), cancel,
                        std::move(sink));
  watch_page(socket, cancel, answered);
  // Ends the watch. It cancels every operation on the socket, so only while no write is pending.
  auto unwatch = [&] {
    *answered = true;
    beast::error_code ignored;
    socket.cancel(ignored);
  };

  Event event = co_await next_event(*relayed);
  if (event.kind == Event::head && (event.status < 200 || event.status > 999)) {
    cancel.cancel();  // no status the page can be given
    while (event.kind != Event::end) event = co_await next_event(*relayed);
  }
  if (event.kind != Event::head) {
    unwatch();
    co_return RelayEnd::no_answer;
  }

  response.result(event.status);
  response.set(http::field::content_type, "application/json");
  response.body().clear();
  // These statuses carry no body in HTTP/1.1.
  const bool bodiless = event.status == 204 || event.status == 304;
  bool chunked = false;
  if (bodiless) {
    // no framing
  } else if (event.length) {
    response.content_length(std::min<std::uint64_t>(*event.length, kRelayAnswerLimit));
  } else if (version >= 11) {
    response.chunked(true);
    chunked = true;
  } else {
    close_after = true;
  }
  if (close_after) mark_close(response);
  wire_head(response, head);
  buffers.assign({asio::buffer(head)});
  beast::error_code ec = co_await write_all(socket, buffers);

  char frame[24];  // a chunk's size line
  for (;;) {
    if (ec) {
      // The page went away: so does the exchange.
      cancel.cancel();
      unwatch();
      co_return RelayEnd::cut;
    }
    event = co_await next_event(*relayed);
    if (event.kind == Event::end) break;
    if (bodiless) {  // nothing to copy (the client reads no body for these statuses)
      event.more();
      continue;
    }
    buffers.clear();
    if (chunked) {
      const int n = std::snprintf(frame, sizeof frame, "%zx\r\n", event.bytes.size());
      buffers.push_back(asio::buffer(frame, static_cast<std::size_t>(n)));
    }
    buffers.push_back(asio::buffer(event.bytes));
    if (chunked) buffers.push_back(asio::buffer("\r\n", 2));
    ec = co_await write_all(socket, buffers);
    if (!ec) event.more();
  }
  unwatch();
  // Broken, timed out or abandoned after the status: the answer ends where it stands.
  if (event.error != ForwardError::ok) co_return RelayEnd::cut;
  if (chunked) {
    buffers.assign({asio::buffer("0\r\n\r\n", 5)});
    if (co_await write_all(socket, buffers)) co_return RelayEnd::cut;
  }
  co_return RelayEnd::whole;
}

// Reads and drops what the client still sends after the last answer, until it closes its side,
// the linger limit passes or enough has been dropped.
asio::awaitable<void> linger(Connection& connection) {
  connection.deadline_at(Clock::now() + kLingerLimit);
  std::size_t dropped = 0;
  char sink[16 * 1024];
  while (dropped < kLingerBytes) {
    beast::error_code ec;
    dropped += co_await connection.socket.async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

asio::awaitable<void> serve_connection(Server& server, Connection& connection) {
  beast::flat_buffer buffer;
  std::string head;                         // an answer's status line and fields
  std::vector<asio::const_buffer> buffers;  // an answer's head and body pieces
  beast::error_code ec;
  const Site& site = server.site;
  tcp::socket& socket = connection.socket;
  socket.non_blocking(true, ec);
  // The first request must come within the header limit; later ones within the idle limit.
  const Clock::time_point accepted = Clock::now();
  connection.deadline_at(accepted + kHeaderReadLimit);

  for (bool first = true;; first = false) {
    Clock::time_point started = accepted;
    Parser parser;
    parser.header_limit(kHeaderSizeLimit);
    // Bodies are limited below, once the route is known. (Beast 1.74 misreads boost::none here
    // as a limit of zero for a Content-Length, so "no limit" is spelt as the largest count.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ec = co_await read_header(connection, buffer, parser, started, first);
    if (ec) {
      // A request line or header that is not HTTP gets a clear refusal; a deadline has closed
      // the socket already, and a peer that left needs nothing.
      if (is_parse_error(ec)) {
        Response response;
        response.keep_alive(false);
        plain_error(response, http::status::bad_request, kBadRequest);
        response.prepare_payload();
        connection.no_deadline();
        co_await write_response(socket, response, head, buffers);
      }
      co_return;
    }

    Decision decision = route(site, parser.get());
    Response& response = decision.response;
    bool close_after = !parser.get().keep_alive();
    auto content_length = parser.content_length();
    const bool body_too_long = content_length && *content_length > kRelayBodyLimit;
    bool streamed = false;  // the relay has written the answer already

    if (!decision.forward_url.empty()) {
      if (body_too_long) {
        plain_error(response, http::status::payload_too_large, kEmptyJson);
        close_after = true;
      } else {
        if (parser.get()[http::field::expect] == "100-continue") {
          http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
          connection.no_deadline();
          co_await write_response(socket, proceed, head, buffers);
        }
        // The read deadline cancels the read instead of closing the socket, so that the page
        // still gets its 413.
        parser.body_limit(kRelayBodyLimit);
        connection.deadline_at(started + kRequestReadLimit, /*cancel_only=*/true);
        if (!parser.is_done())
          co_await http::async_read(socket, buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
        connection.no_deadline();  // the exchange may run to the forwarding client's own limit
        if (ec) {
          plain_error(response, http::status::payload_too_large, kEmptyJson);
          close_after = true;
        } else {
          const RelayEnd end = co_await relay(
              server, socket, response, parser.get().version(), close_after,
              std::move(decision.forward_url), std::move(decision.authorization),
              std::move(parser.get().body()), head, buffers);
          if (end == RelayEnd::cut) {
            beast::error_code ignored;
            socket.close(ignored);
            co_return;
          }
          if (end == RelayEnd::no_answer) plain_error(response, http::status::bad_gateway, kEmptyJson);
          streamed = end == RelayEnd::whole;
        }
      }
    } else if (!parser.is_done()) {
      // A request that carries a body it should not: read it away so the next request starts
      // clean, or close after answering.
      if (body_too_long) {
        close_after = true;
      } else {
        parser.body_limit(kRelayBodyLimit);
        connection.deadline_at(started + kRequestReadLimit);
        co_await http::async_read(socket, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) close_after = true;
      }
    }

    if (!streamed) {
      if (close_after) mark_close(response);
      response.prepare_payload();
      if (decision.file_body) response.content_length(decision.file_length);
      if (parser.get().method() == http::verb::head) {
        // An answer to HEAD has no body, though its Content-Length tells the body's size.
        auto length = response[http::field::content_length];
        std::string kept(length);
        response.body().clear();
        decision.file_body.reset();
        if (!kept.empty()) response.set(http::field::content_length, kept);
      }
      connection.no_deadline();  // writing an answer has no time limit
      ec = co_await write_response(socket, response, head, buffers,
                                   decision.file_body ? &decision : nullptr);
      if (ec) co_return;
    }
    if (close_after) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_await linger(connection);
      co_return;
    }
    connection.deadline_at(Clock::now() + kIdleLimit);
  }
}

asio::awaitable<void> session(Server& server, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(std::move(socket));
  try {
    co_await serve_connection(server, *connection);
  } catch (const std::exception&) {
    // Out of memory and the like: this connection is lost, the others go on.
  }
  connection->finish();
}

// The listener and every accepted socket stay out of processes the program starts (the web
// engine's helpers among them).
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

asio::awaitable<void> accept_loop(Server& server) {
  for (;;) {
    beast::error_code ec;
    asio::io_context& worker =
        *server.workers[server.next_worker.fetch_add(1) % server.workers.size()];
    tcp::socket socket = co_await server.acceptor->async_accept(
        worker, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    close_on_exec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(worker, session(server, std::move(socket)), asio::detached);
  }
}

void run_forever(asio::io_context& context) {
  std::thread([&context] {
    auto guard = asio::make_work_guard(context);
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        // A handler threw; the connection it served is lost, the others go on.
      }
    }
  }).detach();
}

}  // namespace
}  // namespace detail

ServeResult serve(const ServeOptions& options, std::shared_ptr<const ContentSet> content) {
  using namespace detail;
  // The server lives until the process ends; destroying it at exit would race its threads.
  auto* server = new Server;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i)
    server->workers.push_back(std::make_unique<asio::io_context>(1));

  // 1. The listener: IPv4 loopback only, on exactly the port asked for.
  beast::error_code ec;
  tcp::acceptor& acceptor = server->acceptor.emplace(*server->workers.front());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code error = ec;
    delete server;
    return {{}, error};
  }
  Site& site = server->site;
  site.listener_address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // 2. The local origin.
  site.local_origin = "http://" + site.listener_address;
  // 3. The access prefix.
  unsigned char random[kPrefixRandomBytes];
  if (std::error_code error = random_bytes(random, sizeof random)) {
    delete server;
    return {{}, error};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  site.prefix = "/";
  for (unsigned char byte : random) {
    site.prefix.push_back(kHex[byte >> 4]);
    site.prefix.push_back(kHex[byte & 15]);
  }
  site.prefix.push_back('/');
  // 4. The file service's content.
  site.content = std::move(content);
  // 5. The clip index; without a pack there is nothing to cut clips from.
  auto index_text = site.content->find(kClipIndexName);
  const ContentSet::Member* pack = site.content->member(kClipPackName);
  if (index_text && pack) {
    site.pack = pack->bytes;
    site.pack_file = pack->file;
    site.clips = ClipIndex::parse(*index_text, pack->bytes.size());
  }
  // 6. The forwarding client and its destinations.
  site.cloud_origin = options.cloud_origin.empty() ? LANJIAN_CLOUD_ORIGIN_DEFAULT
                                                   : options.cloud_origin;
  site.ai_url = options.ai_url.empty() ? LANJIAN_AI_URL_DEFAULT : options.ai_url;
  server->client = std::make_unique<ForwardClient>(server->relay_context.get_executor());
  // 7, 8. Accept on background threads.
  asio::co_spawn(*server->workers.front(), accept_loop(*server), asio::detached);
  for (auto& worker : server->workers) run_forever(*worker);
  run_forever(server->relay_context);
  // 9.
  return {site.local_origin + site.prefix, {}};
}

}  // namespace lanjian::server
