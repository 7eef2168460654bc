/*
 * Answers /healthz, /readyz and /metrics over plain HTTP, asynchronously on the caller's
 * io_context. After listen() succeeds, accept() starts a Session for each connection, which loops
 * through read, handle and reply until the client or stop() ends it. Readiness is the one answer
 * that waits: check() runs the store probe on checker_, so a slow store does not block the
 * io_context, and posts the outcome back. Shutdown is stop(), which closes the connections, then
 * join(), which waits for a probe still running.
 */
#include "admin_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>

#include "limits.hpp"

namespace lanjian::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One connection. Pending handlers hold a shared_ptr to it and the server keeps weak ones, so it
// dies when its last handler is gone. It must be created by make_shared, and the server must
// outlive it, because the destructor still lowers open_.
class AdminServer::Session : public std::enable_shared_from_this<AdminServer::Session> {
 public:
  Session(tcp::socket socket, AdminServer& server)
      : stream_(std::move(socket)), server_(server), timer_(server.io_) {
    ++server_.open_;
  }
  ~Session() { --server_.open_; }

  void read() {
    if (server_.stopping_) return close();
    // A Beast parser takes one message, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(limits::kMaxAdminBodyBytes);
    stream_.expires_after(limits::kAdminRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // End of stream, timeout and an oversized body all end here, without an
                       // answer.
                       if (ec) return self->close();
                       self->handle(self->parser_->release());
                     });
  }

  // May run more than once, so errors are ignored. Cancelling the timer wakes the readiness
  // deadline with an error, which it takes as a sign to do nothing.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    timer_.cancel();
  }

 private:
  void handle(http::request<http::string_body> request) {
    keep_alive_ = request.keep_alive();
    head_only_ = request.method() == http::verb::head;
    std::string target(request.target());
    // Without a query find gives npos and the whole target is kept; /readyz?x=1 becomes /readyz.
    std::string path = target.substr(0, target.find('?'));
    if (path != "/healthz" && path != "/readyz" && path != "/metrics")
      return reply(http::status::not_found, "not found\n");
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return reply(http::status::method_not_allowed, "GET or HEAD only\n");
    // Does not touch the store, so it stays ok while /readyz fails.
    if (path == "/healthz") return reply(http::status::ok, "ok\n");
    if (path == "/metrics")
      return reply(http::status::ok, server_.routes_.metrics(),
                   "text/plain; version=0.0.4; charset=utf-8");
    ready();
  }

  // The first of the check's outcome and its deadline answers; the other finds it answered.
  void ready() {
    // The deadline is armed before check() is called, because check() may answer at once, inside
    // the call, and then cancels the timer.
    answered_ = false;
    timer_.expires_after(server_.ready_timeout_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The error code covers a cancelled wait; answered_ covers a timer that had already expired,
      // with its handler queued, when cancel came.
      if (ec || self->answered_) return;
      self->answered_ = true;
      if (self->server_.routes_.on_not_ready)
        self->server_.routes_.on_not_ready("the store did not answer within " +
                                           std::to_string(self->server_.ready_timeout_.count()) +
                                           " ms");
      self->reply(http::status::service_unavailable, "not ready: the store does not answer\n");
    });
    server_.check([self = shared_from_this()](std::string failure) {
      if (self->answered_) return;
      self->answered_ = true;
      self->timer_.cancel();
      if (failure.empty()) return self->reply(http::status::ok, "ready\n");
      if (self->server_.routes_.on_not_ready) self->server_.routes_.on_not_ready(failure);
      // The client gets a fixed text; the actual cause goes to on_not_ready alone.
      self->reply(http::status::service_unavailable, "not ready: the store does not answer\n");
    });
  }

  void reply(http::status status, std::string body,
             const char* type = "text/plain; charset=utf-8") {
    // The response is a member because async_write needs it alive until its handler runs.
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, type);
    response_.set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) response_.set(http::field::allow, "GET, HEAD");
    response_.body() = std::move(body);
    response_.keep_alive(keep_alive_ && !server_.stopping_);
    response_.prepare_payload();
    if (head_only_) response_.body().clear();  // the length stays that of the body
    stream_.expires_after(limits::kAdminRequestTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->response_.keep_alive()) return self->close();
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  AdminServer& server_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_{limits::kMaxUnparsedBytes};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keep_alive_ = false, head_only_ = false, answered_ = false;
};

AdminServer::AdminServer(net::io_context& io, AdminRoutes routes,
                         std::chrono::milliseconds ready_timeout)
    : io_(io),
      routes_(std::move(routes)),
      ready_timeout_(ready_timeout),
      acceptor_(io),
      retry_(io) {}

AdminServer::~AdminServer() { join(); }

// Each step runs only if those before it succeeded, so error holds the first failure. The address
// reuse option has to be set before bind to have effect.
bool AdminServer::listen(const tcp::endpoint& at, std::string& error) {
  beast::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) error = ec.message();
  return !ec;
}

tcp::endpoint AdminServer::local() const { return acceptor_.local_endpoint(); }

void AdminServer::accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket s) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors, most likely: accepting again at once would fail again and spin.
      retry_.expires_after(limits::kAcceptRetry);
      retry_.async_wait([this](beast::error_code) {
        // Cancelling the timer also runs this handler, so stopping_ decides, not the error code.
        if (!stopping_) accept();
      });
      return;
    }
    // Over the limit the connection is dropped without an answer, and accepting goes on.
    if (open_ >= limits::kMaxAdminConnections) {
      beast::error_code ignored;
      s.close(ignored);
    } else {
      auto session = std::make_shared<Session>(std::move(s), *this);
      // Pruned at each new session, so the list does not grow with every connection ever made.
      sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessions_.push_back(session);
      session->read();
    }
    accept();
  });
}

// The flag is set first, so the aborted accept returns instead of scheduling a retry. sessions_
// has no lock: this must not overlap the accept handler.
void AdminServer::stop() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  for (auto& w : sessions_)
    if (auto s = w.lock()) s->close();
  sessions_.clear();
}

// A probe cannot be interrupted, so this blocks for as long as the store keeps it waiting.
void AdminServer::join() { checker_.join(); }

// Lets one probe run at a time, so repeated requests to a stuck store do not pile up. done gets an
// empty string for success.
void AdminServer::check(std::function<void(std::string)> done) {
  if (checking_.exchange(true)) {
    done("the previous readiness check of the store is still waiting for it");
    return;
  }
  // The work guard keeps the io_context running until the outcome is handed back to it.
  net::post(checker_, [this, done = std::move(done), guard = net::make_work_guard(io_)] {
    std::string failure;
    try {
      routes_.probe();
    } catch (const std::exception& e) {
      failure = e.what();
      // An empty text would read as ready.
      if (failure.empty()) failure = "the store failed";
    }
    // Cleared before the outcome is posted, so a check that follows the answer is not refused as
    // overlapping.
    checking_ = false;
    net::post(io_, [done, failure] { done(failure); });
  });
}

}  // namespace lanjian::cloud
