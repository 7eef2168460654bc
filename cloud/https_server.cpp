#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <utility>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "admin_server.hpp"
#include "admission.hpp"
#include "http_request.hpp"
#include "https_server.hpp"
#include "limits.hpp"
#include "messages.hpp"
#include "metrics.hpp"
#include "request_log.hpp"
#include "secrets.hpp"

namespace lanjian::cloud {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A request id a trusted proxy sent, when it has the form ids may take in the log.
bool usable_request_id(std::string_view id) {
  if (id.empty() || id.size() > limits::kMaxRequestIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_.:+/=@~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string json_error(const char* message) {
  return std::string("{\"error\":\"") + message + "\"}";
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `group`: the address group the connection counts under for the per-address cap; empty for a
  // connection of the trusted proxy, whose requests count under the addresses it forwards.
  Session(tcp::socket socket, ssl::context& tls, Server& server, std::string peer,
          std::string group);
  void start();
  ~Session();
  // Closes the connection when it waits for its TLS handshake or a request with no byte of one
  // arrived (used when the service stops): a request already in the socket is answered first.
  void stop_if_idle();
  // Closes the connection at once when it waits or is still sending a request's head, to make
  // room for a new one.
  void shed();
  // Since when the connection may be shed (waiting for the TLS handshake or for a request, or
  // sending a head), in steady clock ticks; 0 while a request's body is read or it is answered.
  std::int64_t idle_since() const { return idle_since_; }
  const std::string& group() const { return group_; }

 private:
  enum class Phase { handshake, waiting, head, body, working, writing, draining };
  void enter(Phase phase);
  void on_handshake(beast::error_code ec);
  void read_request();
  void read_head();
  void on_head(beast::error_code ec);
  void on_body(beast::error_code ec);
  // Refusals the parser's errors call for (413, 400), or a silent close.
  void on_read_error(beast::error_code ec);
  void handle(http::request<http::string_body> request);
  void run_hashing(ApiRequest api, bool keep_alive);
  std::function<void()> work(ApiRequest api, bool keep_alive);
  void reply(int status, std::string body, bool keep_alive,
             std::chrono::seconds retry_after = std::chrono::seconds(0));
  void on_write(bool keep_alive, beast::error_code ec, std::size_t);
  // Reads and drops what the client still sends, then closes (after a refusal with a request
  // unread).
  void drain();
  void drain_some();
  // The address the throttles count a request under.
  std::string client_address(const http::request<http::string_body>& request) const;
  // The id of the current request: the trusted proxy's X-Request-Id when it sent a usable one,
  // else a new one. `head`: the request's head, when it was complete.
  void assign_request_id(const http::request<http::string_body>* head);
  // Bytes of a request have arrived: in the socket, in the TLS layer or read already.
  bool bytes_waiting();
  void close();

  beast::ssl_stream<beast::tcp_stream> stream_;
  Server& server_;
  // The peer's address, for the log and the sign-in limits.
  std::string client_;
  // The address group the connection counts under (empty: the trusted proxy's).
  const std::string group_;
  // The group a request of the trusted proxy counts under while it is in progress.
  std::string forwarded_group_;
  // Read and not yet parsed; capped, so that an endless line is refused rather than held.
  beast::flat_buffer buffer_{limits::kMaxUnparsedBytes};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  Phase phase_ = Phase::handshake;
  bool closing_ = false;
  // The answer being written refuses a request whose bytes were not all read.
  bool unread_ = false;
  std::size_t drained_ = 0;
  std::atomic<std::int64_t> idle_since_;
  // What the log line of the current request says; `address_` is the one its throttles count
  // (the peer's, or the one a trusted proxy forwarded), `route_` its route label.
  std::string method_, route_, address_, request_id_;
  // The first byte of the current request came (its read deadlines count from here), and its
  // head was complete (its answer's time in the log counts from here).
  std::chrono::steady_clock::time_point first_byte_, started_;
};

// What one io_context thread does: runs it, and when something thrown escapes a handler (its
// connection is dropped with it, since the handler held it), logs it and runs on.
void run_catching(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log_error("a connection failed: " + std::string(e.what()));
    } catch (...) {
      log_error("a connection failed");
    }
  }
}

class Server {
 public:
  // Each network thread runs its own io_context and owns the connections given to it, so the
  // TLS work spreads evenly instead of piling up on whichever thread waits on the reactor.
  Server(std::vector<std::unique_ptr<net::io_context>>& ios, ssl::context& tls, Service& service,
         Metrics& metrics, std::size_t max_connections, std::string trusted_proxy, int workers)
      : ios_(ios),
        tls_(tls),
        service_(service),
        metrics_(metrics),
        acceptor_(*ios[0]),
        retry_(*ios[0]),
        workers_(workers),
        hashers_(limits::kConcurrentHashes, limits::kHashQueue),
        failures_(limits::kFailureWindow, limits::kFailureBudget, limits::kFailureBudgetWindow,
                  limits::kFailureLedgerGroups),
        max_connections_(max_connections),
        trusted_proxy_(std::move(trusted_proxy)) {
    for (auto& io : ios_) keep_running_.emplace_back(net::make_work_guard(*io));
  }

  bool listen(const tcp::endpoint& at, std::string& error) {
    beast::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    return true;
  }
  tcp::endpoint local() const { return acceptor_.local_endpoint(); }

  void accept() {
    auto& io = *ios_[next_io_++ % ios_.size()];
    acceptor_.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket s) {
      if (stopping_) return;
      if (ec) {
        // Out of descriptors (or another passing fault): accepting again at once would fail
        // again at once and spin. Free the oldest idle connection and wait a moment.
        shed_oldest_idle(nullptr);
        retry_.expires_after(limits::kAcceptRetry);
        retry_.async_wait([this](beast::error_code) {
          if (!stopping_) accept();
        });
        return;
      }
      // Whatever fails here fails this connection only; the next is accepted all the same.
      try {
        admit(std::move(s));
      } catch (const std::exception& e) {
        log_error("a connection failed: " + std::string(e.what()));
      }
      accept();
    });
  }

  void stop() {
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    keep_running_.clear();  // each network thread now ends once its connections have closed
    for (auto& s : live_sessions(true)) s->stop_if_idle();
  }

  bool stopping() const { return stopping_; }
  Service& service() { return service_; }
  Metrics& metrics() { return metrics_; }
  net::thread_pool& workers() { return workers_; }
  HashQueue& hashers() { return hashers_; }
  FailureLedger& failures() { return failures_; }
  void join_workers() {
    workers_.join();
    hashers_.join();
  }
  const std::string& trusted_proxy() const { return trusted_proxy_; }
  // Counts a request of the trusted proxy under the group it forwards; false when that group
  // holds kConnectionsPerAddress already.
  bool count_forwarded(const std::string& group) {
    std::lock_guard lock(m_);
    auto& n = per_group_[group];
    if (n >= limits::kConnectionsPerAddress) return false;
    ++n;
    return true;
  }
  void opened() {
    ++open_;
    metrics_.connection_opened();
  }
  void closed(const std::string& group) {
    --open_;
    metrics_.connection_closed();
    uncount(group);
  }
  // Ends the count of a group's connection or forwarded request.
  void uncount(const std::string& group) {
    if (group.empty()) return;
    std::lock_guard lock(m_);
    if (auto it = per_group_.find(group); it != per_group_.end() && --it->second == 0)
      per_group_.erase(it);
  }

 private:
  void admit(tcp::socket s) {
    beast::error_code ec;
    std::string peer = peer_address(s);
    const bool proxy = !trusted_proxy_.empty() && peer == trusted_proxy_;
    std::string group = proxy ? std::string() : address_group(peer);
    bool room;
    if (!group.empty() && held_by(group) >= limits::kConnectionsPerAddress)
      room = shed_oldest_idle(&group);  // the group makes room itself, or waits its turn
    else
      room = open_ < max_connections_ || shed_oldest_idle(nullptr);
    if (!room) {
      s.close(ec);  // every connection it may take is busy with a request
      return;
    }
    s.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(s), tls_, *this, peer, group);
    track(session);
    session->start();
  }

  static std::string peer_address(const tcp::socket& s) {
    beast::error_code ec;
    auto peer = s.remote_endpoint(ec);
    if (ec) return "?";
    // An IPv4 peer of a listener on "::" counts as the IPv4 address it is (--trust-proxy, the
    // throttles and the log all see one form).
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a.to_string();
  }

  std::size_t held_by(const std::string& group) {
    std::lock_guard lock(m_);
    auto it = per_group_.find(group);
    return it == per_group_.end() ? 0 : it->second;
  }

  // Closes the connection that has been idle longest (of `group` only, when given); false when
  // none may be shed.
  bool shed_oldest_idle(const std::string* group) {
    std::shared_ptr<Session> oldest;
    std::int64_t since = 0;
    for (auto& s : live_sessions(false)) {
      if (group && s->group() != *group) continue;
      auto t = s->idle_since();
      if (t != 0 && (since == 0 || t < since)) since = t, oldest = s;
    }
    if (!oldest) return false;
    oldest->shed();
    metrics_.connection_shed();
    return true;
  }

  // The connections still open (and forgets them all when `forget`). The references are taken
  // under the lock but dropped after it: a connection that ends meanwhile leaves the last one
  // here, and its end takes the lock to uncount its group.
  std::vector<std::shared_ptr<Session>> live_sessions(bool forget) {
    std::vector<std::shared_ptr<Session>> live;
    std::lock_guard lock(m_);
    live.reserve(sessions_.size());
    for (auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    if (forget) sessions_.clear();
    return live;
  }

  void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(m_);
    if (++tracked_ % 256 == 0)
      sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions_.push_back(s);
    if (!s->group().empty()) ++per_group_[s->group()];
  }

  std::vector<std::unique_ptr<net::io_context>>& ios_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
  std::size_t next_io_ = 0;
  ssl::context& tls_;
  Service& service_;
  Metrics& metrics_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  net::thread_pool workers_;
  HashQueue hashers_;
  FailureLedger failures_;
  const std::size_t max_connections_;
  const std::string trusted_proxy_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::list<std::weak_ptr<Session>> sessions_;
  // Open connections per address group, and the trusted proxy's requests in progress per
  // forwarded group.
  std::unordered_map<std::string, std::size_t> per_group_;
  std::size_t tracked_ = 0;
};

Session::Session(tcp::socket socket, ssl::context& tls, Server& server, std::string peer,
                 std::string group)
    : stream_(std::move(socket), tls),
      server_(server),
      client_(std::move(peer)),
      group_(std::move(group)),
      idle_since_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  server_.opened();
}

void Session::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(self->stream_).expires_after(limits::kHandshakeTimeout);
    self->stream_.async_handshake(ssl::stream_base::server,
                                  [self](beast::error_code ec) { self->on_handshake(ec); });
  });
}

Session::~Session() {
  server_.uncount(forwarded_group_);
  server_.closed(group_);
}

// A connection may be shed from when it starts to wait for a request until that request's head
// is complete: one that sends its head slowly is as idle as one that sends nothing.
void Session::enter(Phase phase) {
  phase_ = phase;
  if (phase == Phase::waiting || phase == Phase::draining)
    idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  else if (phase != Phase::head)
    idle_since_ = 0;
}

void Session::shed() {
  // Taken out of the choice at once, so that the next newcomer sheds another connection.
  idle_since_ = 0;
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->closing_ || self->phase_ == Phase::body || self->phase_ == Phase::working ||
        self->phase_ == Phase::writing)
      return;  // its request's head came meanwhile: it goes on, and the cap is passed by one
    self->closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().close(ignored);
  });
}

void Session::stop_if_idle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::handshake && self->phase_ != Phase::waiting) return;
    // A request that has arrived but not yet been read is in flight as much as one being read.
    if (self->bytes_waiting()) return;
    self->closing_ = true;
    beast::get_lowest_layer(self->stream_).cancel();
  });
}

bool Session::bytes_waiting() {
  beast::error_code ec;
  if (buffer_.size() > 0 || beast::get_lowest_layer(stream_).socket().available(ec) > 0)
    return true;
  SSL* tls = stream_.native_handle();
  return SSL_has_pending(tls) == 1 || BIO_ctrl_pending(SSL_get_rbio(tls)) > 0;
}

void Session::on_handshake(beast::error_code ec) {
  if (ec) return;  // not a TLS client, or it went away: nothing to log
  read_request();
}

void Session::read_request() {
  if (closing_ || (server_.stopping() && !bytes_waiting())) return close();
  parser_.emplace();
  set_request_limits(*parser_);
  enter(Phase::waiting);
  beast::get_lowest_layer(stream_).expires_after(limits::kIdleTimeout);
  if (buffer_.size() > 0) return read_head();  // the next request has begun already
  // Waits for the first bytes on their own: until they arrive, the session is idle.
  constexpr std::size_t kFirstRead = 4096;
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec) return self->close();
                            self->read_head();
                          });
}

void Session::read_head() {
  enter(Phase::head);
  address_.clear();
  request_id_.clear();
  first_byte_ = std::chrono::steady_clock::now();
  beast::get_lowest_layer(stream_).expires_after(limits::kHeadTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void Session::on_head(beast::error_code ec) {
  if (ec) return on_read_error(ec);
  assign_request_id(&parser_->get());
  enter(Phase::body);
  started_ = std::chrono::steady_clock::now();
  if (parser_->is_done()) return on_body({});
  beast::get_lowest_layer(stream_).expires_at(first_byte_ + limits::kRequestReadTimeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
  if (ec) return on_read_error(ec);
  handle(parser_->release());
}

void Session::on_read_error(beast::error_code ec) {
  auto refused = refusal_for_read_error(ec);
  if (!refused) return close();
  if (parser_->is_header_done()) {
    method_ = std::string(parser_->get().method_string());
    std::string target(parser_->get().target());
    route_ = route_label(target.substr(0, target.find('?')));
  } else {
    method_ = "-";
    route_ = "other";
    assign_request_id(nullptr);
  }
  started_ = std::chrono::steady_clock::now();
  unread_ = refused->closes;
  reply(refused->status, json_error(refused->message), false);
}

void Session::handle(http::request<http::string_body> request) {
  enter(Phase::working);
  method_ = std::string(request.method_string());
  const bool keep_alive = request.keep_alive();
  Door door = to_call(request);
  route_ = route_label(door.call.path);
  if (door.refused) {
    unread_ = door.refused->closes;
    return reply(door.refused->status, json_error(door.refused->message),
                 keep_alive && !door.refused->closes);
  }
  ApiRequest api = std::move(door.call);
  api.client = address_ = client_address(request);
  // Behind the balancer, one client's requests in progress are held to the per-address cap.
  if (group_.empty()) {
    if (!server_.count_forwarded(address_group(address_))) {
      server_.metrics().refused("forwarded-address");
      return reply(503, json_error(msg::kBusy), keep_alive, limits::kBusyRetryAfter);
    }
    forwarded_group_ = address_group(address_);
  }
  if (server_.service().hashes_passwords(api.path)) return run_hashing(std::move(api), keep_alive);
  net::post(server_.workers(), work(std::move(api), keep_alive));
}

// A sign-in from an address that failed recently waits behind every other call that hashes, and
// is not hashed at all while the service-wide budget of failures is spent; no room in the queue
// is answered at once.
void Session::run_hashing(ApiRequest api, bool keep_alive) {
  const auto now = std::chrono::steady_clock::now();
  HashQueue::Job job;
  job.group = address_group(api.client);
  job.suspect = api.path == "/api/login" && server_.failures().has_failed(job.group, now);
  if (job.suspect && server_.failures().budget_spent(now)) {
    server_.metrics().refused("sign-in-budget");
    return reply(503, json_error(msg::kBusy), keep_alive, limits::kBudgetRetryAfter);
  }
  job.run = work(std::move(api), keep_alive);
  job.refuse = [self = shared_from_this(), keep_alive,
                guard = net::make_work_guard(stream_.get_executor())] {
    self->server_.metrics().refused("hash-queue");
    net::post(self->stream_.get_executor(), [self, keep_alive, guard] {
      self->reply(503, json_error(msg::kBusy), keep_alive, limits::kBusyRetryAfter);
    });
  };
  server_.hashers().submit(std::move(job));
}

// The call, to run on a thread that may block (database, hashing); it hands its answer back to
// the connection's strand.
std::function<void()> Session::work(ApiRequest api, bool keep_alive) {
  // The work guard keeps the network threads running until the answer has been handed back.
  return [self = shared_from_this(), api = std::move(api), keep_alive, id = request_id_,
          guard = net::make_work_guard(stream_.get_executor())] {
    ApiReply r;
    try {
      r = self->server_.service().handle(api);
    } catch (...) {
      r = ApiReply{500, json_error(msg::kInternal), "an unknown exception"};
    }
    if (!r.failure.empty()) log_error(api.path + " failed: " + r.failure, id);
    if (api.path == "/api/login" && r.status == 401)
      self->server_.failures().failed(address_group(api.client), std::chrono::steady_clock::now());
    net::post(self->stream_.get_executor(), [self, r = std::move(r), keep_alive, guard]() mutable {
      self->reply(r.status, std::move(r.body), keep_alive);
    });
  };
}

void Session::assign_request_id(const http::request<http::string_body>* head) {
  if (head && !server_.trusted_proxy().empty() && client_ == server_.trusted_proxy()) {
    if (auto it = head->find("X-Request-Id"); it != head->end() && usable_request_id(it->value())) {
      request_id_ = std::string(it->value());
      return;
    }
  }
  request_id_ = new_request_id();
}

std::string Session::client_address(const http::request<http::string_body>& request) const {
  if (server_.trusted_proxy().empty() || client_ != server_.trusted_proxy()) return client_;
  auto it = request.find("X-Forwarded-For");
  if (it == request.end()) return client_;
  std::string_view list = it->value();
  auto last = list.substr(list.rfind(',') + 1);  // npos + 1 is 0: the whole list
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  beast::error_code ec;
  auto address = net::ip::make_address(last, ec);
  return ec ? client_ : address.to_string();
}

void Session::reply(int status, std::string body, bool keep_alive,
                    std::chrono::seconds retry_after) {
  enter(Phase::writing);
  keep_alive = keep_alive && !server_.stopping();
  response_ = {};
  response_.version(11);
  response_.result(static_cast<http::status>(status));
  response_.set(http::field::content_type, "application/json; charset=utf-8");
  response_.set(http::field::cache_control, "no-store");
  response_.set("X-Content-Type-Options", "nosniff");
  // The service speaks HTTPS only, so a browser that ever reached it keeps to HTTPS.
  response_.set(http::field::strict_transport_security, "max-age=31536000");
  if (retry_after.count() > 0)
    response_.set(http::field::retry_after, std::to_string(retry_after.count()));
  if (request_id_.empty()) request_id_ = new_request_id();
  response_.set("X-Request-Id", request_id_);
  response_.body() = std::move(body);
  response_.keep_alive(keep_alive);
  response_.prepare_payload();
  beast::get_lowest_layer(stream_).expires_after(limits::kRequestTimeout);
  http::async_write(stream_, response_,
                    [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t n) {
                      self->on_write(keep_alive, ec, n);
                    });
}

void Session::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  server_.metrics().request(route_, response_.result_int(), took.count());
  // Method, route and status only: bodies carry passwords and messages, headers carry tokens.
  log_request({request_id_, address_.empty() ? client_ : address_, method_, route_,
               static_cast<int>(response_.result_int()), took.count() * 1000});
  server_.uncount(forwarded_group_);
  forwarded_group_.clear();
  if (ec) return close();
  if (!keep_alive) return unread_ ? drain() : close();
  read_request();
}

void Session::drain() {
  enter(Phase::draining);
  drained_ = 0;
  beast::get_lowest_layer(stream_).expires_after(limits::kLingerTime);
  drain_some();
}

void Session::drain_some() {
  constexpr std::size_t kPiece = 16 * 1024;
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kPiece),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= limits::kLingerBytes) return self->close();
                            self->drain_some();
                          });
}

void Session::close() {
  closing_ = true;
  idle_since_ = 0;
  beast::get_lowest_layer(stream_).expires_after(limits::kCloseTimeout);
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->stream_).close();
  });
}

}  // namespace

int run_https(const ListenOptions& options, Service& service) {
  auto fail = [](const std::string& line) {
    log_error(line);
    return 2;
  };
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  beast::error_code ec;
  tls.use_certificate_chain_file(options.cert_file, ec);
  if (ec) return fail("cannot read the certificate " + options.cert_file + ": " + ec.message());
  tls.use_private_key_file(options.key_file, ssl::context::pem, ec);
  if (ec) return fail("cannot read the private key " + options.key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1)
    return fail("the private key does not match the certificate");

  auto address = net::ip::make_address(options.address, ec);
  if (ec) return fail("--listen needs a numeric address, not " + options.address);
  auto admin_address = net::ip::make_address(options.admin_address, ec);
  if (ec) return fail("--admin-listen needs a numeric address, not " + options.admin_address);

  std::vector<std::unique_ptr<net::io_context>> ios;
  for (int i = 0; i < limits::kIoThreads; ++i) ios.push_back(std::make_unique<net::io_context>(1));
  net::io_context& io = *ios[0];
  Metrics metrics;
  Server server(ios, tls, service, metrics, options.max_connections, options.trusted_proxy,
                options.workers);
  std::string why;
  if (!server.listen({address, options.port}, why))
    return fail("cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
                why);
  // The admin listener runs on the first network thread: scrapes and checks are rare and short.
  AdminServer admin(io,
                    {[&] { return metrics.text(service); }, [&] { service.store().ping(); },
                     [&](const std::string& why) {
                       metrics.probe_failed();
                       log_error("not ready: " + why);
                     }},
                    limits::kReadyTimeout);
  if (!admin.listen({admin_address, options.admin_port}, why))
    return fail("cannot listen for health and metrics on " + options.admin_address + ":" +
                std::to_string(options.admin_port) + ": " + why);
  if (!admin_address.is_loopback())
    log_warning("the health and metrics listener on " + options.admin_address +
                " speaks plain HTTP to anyone who reaches it: keep it on a private network");

  net::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code e, int) {
    if (e) return;
    // The grace runs from the signal, whatever the stop itself then meets.
    std::thread([] {
      std::this_thread::sleep_for(limits::kStopGrace);
      log_error("connections were still open " + std::to_string(limits::kStopGrace.count()) +
                " s after the stop; ending anyway");
      std::_Exit(0);
    }).detach();
    server.stop();
    admin.stop();
  });
  server.accept();
  admin.accept();

  auto shown = [](const tcp::endpoint& at) {
    auto a = at.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
           std::to_string(at.port());
  };
  // Both lines in one write: a reader that takes the first and closes its end loses nothing.
  std::cout << "listening on https://" + shown(server.local()) + "\nadmin on http://" +
                   shown(admin.local()) + "\n"
            << std::flush;

  std::vector<std::thread> threads;
  for (int i = 1; i < limits::kIoThreads; ++i)
    threads.emplace_back([&, i] { run_catching(*ios[i]); });
  run_catching(io);
  for (auto& t : threads) t.join();
  server.join_workers();
  admin.join();
  return 0;
}

}  // namespace lanjian::cloud
