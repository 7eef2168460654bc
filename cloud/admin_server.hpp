// The health and metrics listener: plain HTTP on an address of its own (loopback by default), apart
// from the HTTPS listener of the page's calls, none of which it answers. GET or HEAD of
//   /healthz  200 while the process runs;
//   /readyz   200 when the store answered a cheap read within the deadline, else 503;
//   /metrics  the metrics in the Prometheus text format.
// Runs on one io_context that a single thread runs; the store's check runs on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace lanjian::cloud {

struct AdminRoutes {
  std::function<std::string()> metrics;  // the text of /metrics
  // Reads from the store; throws (with the reason) when it does not answer.
  std::function<void()> probe;
  // Called with the reason when a readiness check failed or ran past its deadline.
  std::function<void(const std::string&)> on_not_ready;
};

class AdminServer {
 public:
  AdminServer(boost::asio::io_context& io, AdminRoutes routes,
              std::chrono::milliseconds ready_timeout);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  bool listen(const boost::asio::ip::tcp::endpoint& at, std::string& error);
  boost::asio::ip::tcp::endpoint local() const;
  void accept();
  // Stops accepting and closes every connection; call on the io_context's thread.
  void stop();
  // Waits for a readiness check still running.
  void join();

  class Session;

 private:
  friend class Session;
  // Starts a check of the store and calls `done` on the io_context with its outcome (empty: it
  // answered), or answers "busy" at once when the previous check is still running.
  void check(std::function<void(std::string)> done);

  boost::asio::io_context& io_;
  AdminRoutes routes_;
  const std::chrono::milliseconds ready_timeout_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;  // waits before the next accept after a failed one
  boost::asio::thread_pool checker_{1};
  std::atomic<bool> checking_{false};
  bool stopping_ = false;
  std::list<std::weak_ptr<Session>> sessions_;
  std::size_t open_ = 0;
};

}  // namespace lanjian::cloud
