// The listener, the access prefix and one coroutine per connection.
#include "gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "forward.hpp"
#include "hex.hpp"
#include "limits.hpp"
#include "os.hpp"
#include "os/os.hpp"
#include "relay.hpp"
#include "serve.hpp"
#include "wire.hpp"

#ifndef LANJIAN_CLOUD_ORIGIN_DEFAULT
#error "LANJIAN_CLOUD_ORIGIN_DEFAULT must be defined by the build"
#endif
#ifndef LANJIAN_AI_URL_DEFAULT
#error "LANJIAN_AI_URL_DEFAULT must be defined by the build"
#endif

namespace lanjian::server {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// A header line that begins with a space or tab continues the one before (obsolete line
// folding), which HTTP/1.1 lets a server refuse and which proxies read differently. `last` is the
// byte before `bytes`.
bool folds_lines(std::string_view bytes, char& last) {
  for (char c : bytes) {
    if (last == '\n' && (c == ' ' || c == '\t')) return true;
    last = c;
  }
  return false;
}

// The body's framing is one the server and anything in front of it read alike: at most one
// Content-Length, a plain decimal number; a Transfer-Encoding only in HTTP/1.1, once, and
// exactly "chunked" (Content-Length beside it the parser refuses itself). Anything else could
// be read with another body length than ours, and the rest served as the next request.
beast::error_code check_framing(const RequestHeader& request) {
  auto lengths = request.equal_range(http::field::content_length);
  if (lengths.first != lengths.second) {
    if (std::next(lengths.first) != lengths.second) return http::error::bad_content_length;
    std::string_view value = lengths.first->value();
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
      return http::error::bad_content_length;
  }
  auto codings = request.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    if (request.version() < 11 || std::next(codings.first) != codings.second ||
        !beast::iequals(codings.first->value(), "chunked"))
      return http::error::bad_transfer_encoding;
  }
  return {};
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One accepted connection and its deadline. A single timer per connection enforces whichever
// deadline is current; moving a deadline later costs nothing (the timer, when it fires early,
// just waits again), so a kept-alive connection does no timer work per request.
class Connection final : public std::enable_shared_from_this<Connection>, public WriteWatch {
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

  // Waiting since `since`, for a request (its header not yet complete) or for the page to take
  // the answer; the cap sheds the connection that has waited longest. busy(): a request is being
  // read or answered, and the answer's bytes move.
  void waiting(Clock::time_point since) { waiting_since_ = since.time_since_epoch().count(); }
  void busy() { waiting_since_ = kBusy; }

  // An answer that waits for the page to read it ends the connection after kWriteStallLimit.
  // The write has no deadline otherwise, so none is left behind once bytes move again.
  void write_waits() override {
    const Clock::time_point now = Clock::now();
    waiting(now);
    write_waiting_ = true;
    deadline_at(now + kWriteStallLimit);
  }
  void write_moves() override {
    busy();
    write_waiting_ = false;
    no_deadline();
  }
  // When the connection started waiting, or nothing while it is busy.
  std::optional<Clock::rep> waiting_since() const {
    const Clock::rep since = waiting_since_;
    if (since == kBusy) return std::nullopt;
    return since;
  }
  // Closes the connection on its own thread, unless it has become busy meanwhile.
  void shed() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      if (self->waiting_since()) self->close();
    });
  }

  std::list<std::shared_ptr<Connection>>::iterator place;  // in the open connections
  bool shedding = false;                                   // guarded by the open list's lock

 private:
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> waiting_since_{kBusy};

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
        self->close();
    });
  }

  // A connection whose answer the page does not take is reset rather than closed: a close would
  // leave the unsent rest of the answer in the system's buffers until the page reads it.
  void close() {
    beast::error_code ignored;
    if (write_waiting_) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // when the pending wait fires
  bool cancel_only_ = false;
  bool finished_ = false;
  bool write_waiting_ = false;  // an answer waits for the page to take its bytes
};

// Every open connection, for the cap on them. Past the cap the connection that has waited
// longest (for a request, or for its page to read) is shed; when every connection is busy
// answering, a new one is refused (closed at once).
class OpenConnections {
 public:
  // kConnectionLimit, or fewer when the process may not hold that many descriptors besides its
  // others: the reserve, and the event queue of each worker (an epoll, an eventfd, a timerfd).
  static std::size_t cap_for(std::size_t descriptors, std::size_t workers) {
    if (descriptors == 0) return kConnectionLimit;
    const std::size_t others = kDescriptorReserve + 3 * workers;
    const std::size_t room = descriptors > others ? descriptors - others : 0;
    return std::clamp(room, kConnectionMinimum, kConnectionLimit);
  }
  // Set once, before the first connection is accepted.
  void cap_at(std::size_t cap) { cap_ = cap; }

  bool admit(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= cap_) {
      Connection* oldest = nullptr;
      Clock::rep oldest_since = 0;
      for (const auto& each : open_) {
        auto since = each->waiting_since();
        if (!since || each->shedding) continue;
        if (!oldest || *since < oldest_since) oldest = each.get(), oldest_since = *since;
      }
      if (!oldest) return false;
      oldest->shedding = true;
      oldest->shed();
    }
    connection->place = open_.insert(open_.end(), connection);
    return true;
  }
  void leave(Connection& connection) {
    std::lock_guard lock(mutex_);
    open_.erase(connection.place);
  }

 private:
  std::size_t cap_ = kConnectionLimit;
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> open_;
};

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
  OpenConnections open;  // every open connection, for the cap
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
  char last = 0;  // the header byte before the next ones parsed
  for (;;) {
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      const bool folded =
          folds_lines(std::string_view(static_cast<const char*>(buffer.data().data()), used), last);
      buffer.consume(used);
      if (folded) co_return http::error::bad_value;
      if (!ec && parser.is_header_done()) co_return check_framing(parser.get());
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

// Reads and drops what the client still sends after the last answer, until it closes its side,
// the linger limit passes or enough has been dropped.
asio::awaitable<void> linger(Connection& connection) {
  connection.deadline_at(Clock::now() + kLingerLimit);
  std::size_t dropped = 0;
  char sink[kLingerChunk];
  while (dropped < kLingerBytes) {
    beast::error_code ec;
    dropped += co_await connection.socket.async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// One connection's requests, one after the other, each in a few steps: read the header, let the
// gate decide, read (or drain) the body, answer. `head` and `buffers` are kept between answers
// so that their storage is reused.
class Session {
 public:
  Session(Server& server, Connection& connection)
      : server_(server), connection_(connection), socket_(connection.socket) {}

  asio::awaitable<void> run() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    // The first request must come within the header limit; later ones within the idle limit.
    const Clock::time_point accepted = Clock::now();
    connection_.deadline_at(accepted + kHeaderReadLimit);
    for (bool first = true;; first = false) {
      Clock::time_point started = accepted;
      Parser parser;
      parser.header_limit(kHeaderSizeLimit);
      // Bodies are limited below, once the route is known. (Beast 1.74 misreads boost::none here
      // as a limit of zero for a Content-Length, so "no limit" is spelt as the largest count.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      ec = co_await read_header(connection_, buffer_, parser, started, first);
      if (ec) {
        // A deadline has closed the socket already, and a peer that left needs nothing.
        if (is_parse_error(ec) && co_await refuse_malformed()) co_await after_answer(true);
        co_return;
      }
      connection_.busy();
      if (!co_await answer(parser, started)) co_return;
      const Clock::time_point idle = Clock::now();
      connection_.waiting(idle);
      connection_.deadline_at(idle + kIdleLimit);
    }
  }

 private:
  // A request line or header that is not HTTP, or framing that could be read two ways, gets a
  // clear refusal, and the connection closes; false when the refusal could not be written.
  asio::awaitable<bool> refuse_malformed() {
    Response response;
    response.keep_alive(false);
    plain_error(response, http::status::bad_request, kBadRequest);
    response.prepare_payload();
    connection_.no_deadline();
    co_return !co_await write_response(socket_, response, head_, buffers_, connection_);
  }

  // Answers the request whose header `parser` holds; false when the connection is done.
  asio::awaitable<bool> answer(Parser& parser, Clock::time_point started) {
    Decision decision = route(server_.site, parser.get());
    bool close_after = !parser.get().keep_alive();
    if (!decision.forward_url.empty()) {
      const RelayEnd end = co_await forward(parser, started, decision, close_after);
      if (end == RelayEnd::cut) {
        beast::error_code ignored;
        socket_.close(ignored);
        co_return false;
      }
      if (end == RelayEnd::whole) co_return co_await after_answer(close_after);
    } else if (!parser.is_done()) {
      const beast::error_code ec = co_await drain_body(parser, started, close_after);
      // A body whose framing breaks (a bad chunk size) is refused like a bad header.
      if (is_parse_error(ec) && ec != http::error::body_limit) {
        if (co_await refuse_malformed()) co_await after_answer(true);
        co_return false;
      }
    }
    if (!co_await write_answer(parser.get(), decision, close_after)) co_return false;
    co_return co_await after_answer(close_after);
  }

  // The relay's part: reads the body within the request read limit and forwards it. Whatever
  // the relay did not answer itself (413, 502) is left in the decision's response.
  asio::awaitable<RelayEnd> forward(Parser& parser, Clock::time_point started, Decision& decision,
                                    bool& close_after) {
    Response& response = decision.response;
    if (!co_await read_relay_body(parser, started)) {
      plain_error(response, http::status::payload_too_large, kEmptyJson);
      close_after = true;
      co_return RelayEnd::no_answer;
    }
    const RelayEnd end = co_await relay(
        *server_.client, socket_, connection_, response, parser.get().version(), close_after,
        std::move(decision.forward_url), std::move(decision.authorization),
        std::move(parser.get().body()), head_, buffers_);
    if (end == RelayEnd::no_answer) plain_error(response, http::status::bad_gateway, kEmptyJson);
    co_return end;
  }

  // Reads a relayed request's body whole, at most kRelayBodyLimit bytes; false when it is
  // longer or did not come in time.
  asio::awaitable<bool> read_relay_body(Parser& parser, Clock::time_point started) {
    auto content_length = parser.content_length();
    if (content_length && *content_length > kRelayBodyLimit) co_return false;
    if (parser.get()[http::field::expect] == "100-continue") {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      connection_.no_deadline();
      co_await write_response(socket_, proceed, head_, buffers_, connection_);
    }
    // The read deadline cancels the read instead of closing the socket, so that the page still
    // gets its 413.
    parser.body_limit(kRelayBodyLimit);
    connection_.deadline_at(started + kRequestReadLimit, /*cancel_only=*/true);
    beast::error_code ec;
    if (!parser.is_done())
      co_await http::async_read(socket_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    connection_.no_deadline();  // the exchange may run to the forwarding client's own limit
    co_return !ec;
  }

  // A request that carries a body it should not: read it away so the next request starts clean,
  // or close after answering. Returns the read's error.
  asio::awaitable<beast::error_code> drain_body(Parser& parser, Clock::time_point started,
                                                bool& close_after) {
    auto content_length = parser.content_length();
    if (content_length && *content_length > kRelayBodyLimit) {
      close_after = true;
      co_return beast::error_code{};
    }
    parser.body_limit(kRelayBodyLimit);
    connection_.deadline_at(started + kRequestReadLimit);
    beast::error_code ec;
    co_await http::async_read(socket_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) close_after = true;
    co_return ec;
  }

  // Writes the decision's answer; false when the write failed.
  asio::awaitable<bool> write_answer(const RequestHeader& request, Decision& decision,
                                     bool close_after) {
    Response& response = decision.response;
    if (close_after) mark_close(response);
    response.prepare_payload();
    if (decision.file_body) response.content_length(decision.file_length);
    if (request.method() == http::verb::head) {
      // An answer to HEAD has no body, though its Content-Length tells the body's size.
      auto length = response[http::field::content_length];
      std::string kept(length);
      response.body().clear();
      decision.file_body.reset();
      if (!kept.empty()) response.set(http::field::content_length, kept);
    }
    connection_.no_deadline();  // writing an answer has no time limit
    beast::error_code ec = co_await write_response(socket_, response, head_, buffers_, connection_,
                                                   decision.file_body ? &decision : nullptr);
    co_return !ec;
  }

  // After a whole answer: true when the connection waits for the next request; otherwise it is
  // shut for sending and lingers.
  asio::awaitable<bool> after_answer(bool close_after) {
    if (!close_after) co_return true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_await linger(connection_);
    co_return false;
  }

  Server& server_;
  Connection& connection_;
  tcp::socket& socket_;
  beast::flat_buffer buffer_{kReadBufferLimit};  // bytes read and not yet parsed
  std::string head_;                             // an answer's status line and fields
  std::vector<asio::const_buffer> buffers_;      // an answer's head and body pieces
};

asio::awaitable<void> session(Server& server, std::shared_ptr<Connection> connection) {
  try {
    Session steps(server, *connection);
    co_await steps.run();
  } catch (const std::exception&) {
    // Out of memory and the like: this connection is lost, the others go on.
  }
  connection->finish();
  server.open.leave(*connection);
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
    // Accepted sockets stay out of processes the program starts, as the listener does.
    os::keep_from_children(socket);
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->waiting(Clock::now());
    if (!server.open.admit(connection)) continue;  // every connection is busy: this one closes
    asio::co_spawn(worker, session(server, std::move(connection)), asio::detached);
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
  // A peer that goes away mid-answer is a failed write, handled where it happens.
  os::survive_broken_pipes();
  // The server lives until the process ends; destroying it at exit would race its threads.
  auto* server = new Server;
  const unsigned threads = os::usable_cores();
  for (unsigned i = 0; i < threads; ++i)
    server->workers.push_back(std::make_unique<asio::io_context>(1));
  // The descriptor limit is read once, at the start.
  server->open.cap_at(OpenConnections::cap_for(os::descriptor_limit(), threads + 1));

  // The listener: IPv4 loopback only, on exactly the port asked for.
  beast::error_code ec;
  tcp::acceptor& acceptor = server->acceptor.emplace(*server->workers.front());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) os::keep_from_children(acceptor);
  if (!ec) os::make_listener_exclusive(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code error = ec;
    delete server;
    return {{}, error};
  }
  Site& site = server->site;
  site.listener_address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // The local origin.
  site.local_origin = "http://" + site.listener_address;
  // The access prefix.
  unsigned char random[kPrefixRandomBytes];
  if (std::error_code error = os::random_bytes(random, sizeof random)) {
    delete server;
    return {{}, error};
  }
  site.prefix = "/";
  append_hex(site.prefix, random, sizeof random);
  site.prefix.push_back('/');
  // The file service's content.
  site.content = std::move(content);
  // The clip index; without a pack there is nothing to cut clips from.
  auto index_text = site.content->find(kClipIndexName);
  const ContentSet::Member* pack = site.content->member(kClipPackName);
  if (index_text && pack) {
    site.pack = pack->bytes;
    site.pack_file = pack->file;
    site.clips = ClipIndex::parse(*index_text, pack->bytes.size());
  }
  // The examples index, the same way.
  auto examples_text = site.content->find(kExamplesIndexName);
  auto examples_pack = site.content->find(kExamplesPackName);
  if (examples_text && examples_pack) {
    site.examples_pack = *examples_pack;
    site.examples = ClipIndex::parse(*examples_text, examples_pack->size());
  }
  // The forwarding client and its destinations.
  site.cloud_origin =
      options.cloud_origin.empty() ? LANJIAN_CLOUD_ORIGIN_DEFAULT : options.cloud_origin;
  site.ai_url = options.ai_url.empty() ? LANJIAN_AI_URL_DEFAULT : options.ai_url;
  server->client = std::make_unique<ForwardClient>(
      server->relay_context.get_executor(), ForwardOptions{.timeout = options.forward_timeout});
  // Accept on background threads.
  asio::co_spawn(*server->workers.front(), accept_loop(*server), asio::detached);
  for (auto& worker : server->workers) run_forever(*worker);
  run_forever(server->relay_context);
  return {site.local_origin + site.prefix, {}};
}

}  // namespace lanjian::server
