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
#include <ctime>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "clock.hpp"
#include "https_server.hpp"
#include "limits.hpp"
#include "messages.hpp"

namespace lanjian::cloud {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

void log_line(const std::string& line) {
  // One write per line, so lines of concurrent requests never interleave.
  std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, l.data(), l.size());
}

std::string utc_now() { return format_time(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ", Zone::utc); }

std::string json_error(const char* message) {
  return std::string("{\"error\":\"") + message + "\"}";
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ssl::context& tls, Server& server);
  void start();
  ~Session();
  // Closes the connection when it is between requests (used when the service stops).
  void stop_if_idle();
  // Closes the connection at once when it is between requests, to make room for a new one.
  void shed();
  // When the connection became idle (waiting for the TLS handshake or for a request), in steady
  // clock ticks; 0 while a request is read or answered.
  std::int64_t idle_since() const { return idle_since_; }

 private:
  void on_handshake(beast::error_code ec);
  void read_request();
  void read_rest();
  void on_read(beast::error_code ec, std::size_t);
  void reply(int status, std::string body, bool keep_alive);
  void on_write(bool keep_alive, beast::error_code ec, std::size_t);
  // The address the throttles count a request under.
  std::string client_address(const http::request<http::string_body>& request) const;
  void close();

  beast::ssl_stream<beast::tcp_stream> stream_;
  Server& server_;
  // The peer's address, for the log and the sign-in limits.
  std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  // True from the first byte of a request until its answer is written. A session that is not busy
  // waits for a new request with nothing buffered, and the stop may close it.
  bool busy_ = false;
  bool closing_ = false;
  std::atomic<std::int64_t> idle_since_;
  // What the log line of the current request says; `address_` is the one its throttles count
  // (the peer's, or the one a trusted proxy forwarded).
  std::string method_, path_, address_;
  std::chrono::steady_clock::time_point started_;
};

class Server {
 public:
  // Each network thread runs its own io_context and owns the connections given to it, so the
  // TLS work spreads evenly instead of piling up on whichever thread waits on the reactor.
  Server(std::vector<std::unique_ptr<net::io_context>>& ios, ssl::context& tls, Service& service,
         std::size_t max_connections, std::string trusted_proxy, int workers)
      : ios_(ios),
        tls_(tls),
        service_(service),
        acceptor_(*ios[0]),
        retry_(*ios[0]),
        workers_(workers),
        hashers_(limits::kConcurrentHashes),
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
        shed_oldest_idle();
        retry_.expires_after(limits::kAcceptRetry);
        retry_.async_wait([this](beast::error_code) {
          if (!stopping_) accept();
        });
        return;
      }
      if (open_ >= max_connections_ && !shed_oldest_idle()) {
        s.close(ec);  // every connection is busy with a request: this one waits its turn
      } else {
        s.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<Session>(std::move(s), tls_, *this);
        track(session);
        session->start();
      }
      accept();
    });
  }

  void stop() {
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    keep_running_.clear();  // each network thread now ends once its connections have closed
    std::lock_guard lock(m_);
    for (auto& w : sessions_)
      if (auto s = w.lock()) s->stop_if_idle();
    sessions_.clear();
  }

  bool stopping() const { return stopping_; }
  Service& service() { return service_; }
  // Calls that hash a password run on threads of their own, so that a burst of them cannot
  // hold every worker while database work waits behind them.
  net::thread_pool& workers_for(const std::string& path) {
    return service_.hashes_passwords(path) ? hashers_ : workers_;
  }
  void join_workers() {
    workers_.join();
    hashers_.join();
  }
  const std::string& trusted_proxy() const { return trusted_proxy_; }
  void opened() { ++open_; }
  void closed() { --open_; }

 private:
  // Closes the connection that has been idle longest; false when none is idle.
  bool shed_oldest_idle() {
    std::shared_ptr<Session> oldest;
    {
      std::lock_guard lock(m_);
      std::int64_t since = 0;
      for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s) continue;
        auto t = s->idle_since();
        if (t != 0 && (since == 0 || t < since)) since = t, oldest = std::move(s);
      }
    }
    if (!oldest) return false;
    oldest->shed();
    return true;
  }

  void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(m_);
    if (++tracked_ % 256 == 0)
      sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions_.push_back(s);
  }

  std::vector<std::unique_ptr<net::io_context>>& ios_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
  std::size_t next_io_ = 0;
  ssl::context& tls_;
  Service& service_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  net::thread_pool workers_;
  net::thread_pool hashers_;
  const std::size_t max_connections_;
  const std::string trusted_proxy_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::list<std::weak_ptr<Session>> sessions_;
  std::size_t tracked_ = 0;
};

Session::Session(tcp::socket socket, ssl::context& tls, Server& server)
    : stream_(std::move(socket), tls),
      server_(server),
      idle_since_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  server_.opened();
  beast::error_code ec;
  auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  if (ec) {
    client_ = "?";
  } else {
    // An IPv4 peer of a listener on "::" counts as the IPv4 address it is (--trust-proxy, the
    // throttles and the log all see one form).
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    client_ = a.to_string();
  }
}

void Session::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(self->stream_).expires_after(limits::kHandshakeTimeout);
    self->stream_.async_handshake(ssl::stream_base::server,
                                  [self](beast::error_code ec) { self->on_handshake(ec); });
  });
}

Session::~Session() { server_.closed(); }

void Session::shed() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->busy_ || self->closing_) return;
    self->closing_ = true;
    self->idle_since_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().close(ignored);
  });
}

void Session::stop_if_idle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->busy_) {
      self->closing_ = true;
      beast::get_lowest_layer(self->stream_).cancel();
    }
  });
}

void Session::on_handshake(beast::error_code ec) {
  if (ec) return;  // not a TLS client, or it went away: nothing to log
  read_request();
}

void Session::read_request() {
  if (server_.stopping() || closing_) return close();
  parser_.emplace();
  parser_->body_limit(limits::kMaxBodyBytes);
  idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  // One deadline covers waiting for the next request and reading it whole.
  beast::get_lowest_layer(stream_).expires_after(limits::kIdleTimeout);
  if (buffer_.size() > 0) return read_rest();  // the next request has begun already
  // Waits for the first bytes on their own: until they arrive, the session is idle.
  constexpr std::size_t kFirstRead = 4096;
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec) return self->close();
                            self->read_rest();
                          });
}

void Session::read_rest() {
  busy_ = true;
  address_.clear();
  idle_since_ = 0;
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void Session::on_read(beast::error_code ec, std::size_t) {
  if (ec == http::error::body_limit) {
    started_ = std::chrono::steady_clock::now();
    method_ = std::string(parser_->get().method_string());
    path_ = std::string(parser_->get().target());
    return reply(413, json_error(msg::kTooLarge), false);
  }
  if (ec) return close();
  started_ = std::chrono::steady_clock::now();
  auto request = parser_->release();
  method_ = std::string(request.method_string());
  std::string target(request.target());
  path_ = target.substr(0, target.find('?'));
  bool keep_alive = request.keep_alive();
  // The parser takes a coding other than chunked as a request without a body, and would serve
  // the bytes after it as the next request (which a proxy in front forwarded as this one's
  // body): refused, and the connection closed.
  if (auto te = request.find(http::field::transfer_encoding);
      te != request.end() && !beast::iequals(te->value(), "chunked"))
    return reply(400, json_error(msg::kBadFraming), false);
  if (!is_api_path(path_)) return reply(404, json_error(msg::kNotFound), keep_alive);
  if (request.method() != http::verb::post)
    return reply(405, json_error(msg::kPostOnly), keep_alive);

  ApiRequest api;
  api.path = path_;
  if (auto it = request.find(http::field::authorization); it != request.end())
    api.authorization = std::string(it->value());
  api.body = std::move(request.body());
  api.client = address_ = client_address(request);
  // The database and password hashing block, so they run on worker threads; the work guard keeps
  // the network threads running until the answer has been handed back.
  auto guard = net::make_work_guard(stream_.get_executor());
  net::post(server_.workers_for(path_), [self = shared_from_this(), api = std::move(api),
                                         keep_alive, guard = std::move(guard)]() mutable {
    ApiReply r = self->server_.service().handle(api);
    net::post(self->stream_.get_executor(),
              [self, r = std::move(r), keep_alive, guard = std::move(guard)]() mutable {
                self->reply(r.status, std::move(r.body), keep_alive);
              });
  });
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

void Session::reply(int status, std::string body, bool keep_alive) {
  keep_alive = keep_alive && !server_.stopping();
  response_ = {};
  response_.version(11);
  response_.result(static_cast<http::status>(status));
  response_.set(http::field::content_type, "application/json; charset=utf-8");
  response_.set(http::field::cache_control, "no-store");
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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started_)
                .count();
  // Method, path and status only: bodies carry passwords and headers carry tokens.
  log_line(utc_now() + " " + (address_.empty() ? client_ : address_) + " " + method_ + " " + path_ +
           " " + std::to_string(response_.result_int()) + " " + std::to_string(ms) + "ms");
  busy_ = false;
  if (ec || !keep_alive) return close();
  read_request();
}

void Session::close() {
  closing_ = true;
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
    std::fprintf(stderr, "lanjian-cloud: %s\n", line.c_str());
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

  std::vector<std::unique_ptr<net::io_context>> ios;
  for (int i = 0; i < limits::kIoThreads; ++i) ios.push_back(std::make_unique<net::io_context>(1));
  net::io_context& io = *ios[0];
  Server server(ios, tls, service, options.max_connections, options.trusted_proxy, options.workers);
  std::string why;
  if (!server.listen({address, options.port}, why))
    return fail("cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
                why);

  net::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code e, int) {
    if (!e) server.stop();
  });
  server.accept();

  auto at = server.local();
  std::string host =
      at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
  std::cout << "listening on https://" << host << ":" << at.port() << std::endl;

  std::vector<std::thread> threads;
  for (int i = 1; i < limits::kIoThreads; ++i) threads.emplace_back([&, i] { ios[i]->run(); });
  io.run();
  for (auto& t : threads) t.join();
  server.join_workers();
  return 0;
}

}  // namespace lanjian::cloud
