// The health and metrics listener in the test process, with a store check the test controls:
// /readyz follows the check, answers 503 when it fails or hangs past the deadline, and never
// starts a second check while one hangs; /healthz answers throughout.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "admin_server.hpp"

namespace lanjian::cloud {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

class AdminServerTest : public ::testing::Test {
 protected:
  enum class Store { answers, fails, hangs };

  void SetUp() override {
    AdminRoutes routes;
    routes.metrics = [] { return std::string("# TYPE x counter\nx_total 1\n"); };
    routes.probe = [this] {
      ++checks_;
      std::unique_lock lock(m_);
      if (store_ == Store::fails) throw std::runtime_error("the database is gone");
      cv_.wait(lock, [this] { return store_ != Store::hangs; });
    };
    routes.on_not_ready = [this](const std::string& why) {
      std::lock_guard lock(m_);
      reasons_.push_back(why);
    };
    // A short deadline keeps the hanging case quick; nothing below depends on how long it is.
    server_ = std::make_unique<AdminServer>(io_, routes, std::chrono::milliseconds(300));
    std::string error;
    ASSERT_TRUE(server_->listen({net::ip::make_address("127.0.0.1"), 0}, error)) << error;
    server_->accept();
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    set(Store::answers);
    net::post(io_, [this] { server_->stop(); });
    runner_.join();
    server_.reset();
  }

  void set(Store s) {
    {
      std::lock_guard lock(m_);
      store_ = s;
    }
    cv_.notify_all();
  }

  std::pair<int, std::string> get(const std::string& target) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(server_->local());
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), response.body()};
  }

  net::io_context io_;
  std::unique_ptr<AdminServer> server_;
  std::thread runner_;
  std::mutex m_;
  std::condition_variable cv_;
  Store store_ = Store::answers;
  std::atomic<int> checks_{0};
  std::vector<std::string> reasons_;
};

TEST_F(AdminServerTest, ReadinessFollowsTheStore) {
  struct Case {
    Store store;
    int status;
  } cases[] = {{Store::answers, 200}, {Store::fails, 503}, {Store::answers, 200}};
  for (const auto& c : cases) {
    set(c.store);
    EXPECT_EQ(get("/readyz").first, c.status);
    EXPECT_EQ(get("/healthz").first, 200);
  }
  std::lock_guard lock(m_);
  ASSERT_EQ(reasons_.size(), 1u);
  EXPECT_NE(reasons_[0].find("the database is gone"), std::string::npos) << reasons_[0];
}

TEST_F(AdminServerTest, AHangingCheckAnswers503AndIsNotStartedTwice) {
  set(Store::hangs);
  EXPECT_EQ(get("/readyz").first, 503);  // at the deadline
  EXPECT_EQ(get("/readyz").first, 503);  // at once: the first check still hangs
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(get("/healthz"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(get("/metrics").second, "# TYPE x counter\nx_total 1\n");
  set(Store::answers);
  // The hanging check ends on its own; the next one then runs and passes.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = get("/readyz").first;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(checks_, 2);
}

}  // namespace
}  // namespace lanjian::cloud
