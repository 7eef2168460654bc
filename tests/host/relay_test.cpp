// The relay's forwarding client against a local HTTPS destination with a test CA.
#include <utility>  // before any Boost header under C++20

#include "forward.hpp"
#include "https_destination.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace lanjian {
namespace {

using server::ForwardAnswer;
using server::ForwardCancel;
using server::ForwardClient;
using server::ForwardError;
using server::ForwardOptions;
using server::kRelayAnswerLimit;
using test::Certificate;
using test::DestinationAnswer;
using test::Framing;
using test::HttpsDestination;
using test::RecordedRequest;

namespace net = boost::asio;

// Only guards against a hang; no test depends on how long anything takes.
constexpr std::chrono::seconds kHangGuard{30};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::set<std::string> lower_names(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(n);
  }
  return names;
}

// A pending post: the answer, and how many times `done` ran.
struct Pending {
  std::promise<ForwardAnswer> promise;
  std::atomic<int> calls{0};
};

class ForwardClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  ForwardClientTest() : work_(net::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ForwardClientTest() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  std::unique_ptr<ForwardClient> client(ForwardOptions options = {}) {
    return std::make_unique<ForwardClient>(io_.get_executor(), options);
  }

  std::shared_ptr<Pending> start(ForwardClient& c, const std::string& url,
                                 const std::string& authorization, const std::string& body,
                                 ForwardCancel cancel = {}) {
    auto pending = std::make_shared<Pending>();
    c.post(url, authorization, body, cancel, [pending](ForwardAnswer answer) {
      if (pending->calls++ == 0) pending->promise.set_value(std::move(answer));
    });
    return pending;
  }

  static ForwardAnswer wait(const std::shared_ptr<Pending>& pending) {
    auto future = pending->promise.get_future();
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the forwarded exchange never finished";
      return {};
    }
    return future.get();
  }

  ForwardAnswer post(ForwardClient& c, const std::string& url, const std::string& authorization,
                     const std::string& body) {
    return wait(start(c, url, authorization, body));
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST_F(ForwardClientTest, SendsTheBodyWithOnlyItsOwnHeaders) {
  HttpsDestination destination;
  auto c = client();
  const std::string body = pattern(70'000);  // every byte value, more than one read
  for (const std::string authorization : {"Bearer token-1", ""}) {
    SCOPED_TRACE("Authorization \"" + authorization + "\"");
    ForwardAnswer answer = post(*c, destination.origin() + "/api/login", authorization, body);
    ASSERT_EQ(answer.error, ForwardError::ok);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, body);  // echoed

    const RecordedRequest got = destination.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/login");
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Authorization"), authorization);  // present even when empty
    EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(destination.port()));
    EXPECT_EQ(got.server_name, "");  // no SNI for an IP literal
    // Nothing else, and in particular no Accept-Encoding: the answer must come uncompressed.
    EXPECT_EQ(lower_names(got), (std::set<std::string>{"host", "user-agent", "content-type",
                                                        "authorization", "content-length"}));
  }
}

TEST_F(ForwardClientTest, PassesEveryStatusOnAndNeverFollowsRedirects) {
  HttpsDestination destination;
  const std::string elsewhere = destination.origin() + "/elsewhere";
  destination.respond([&](const RecordedRequest& request) {
    DestinationAnswer answer;
    answer.status = static_cast<unsigned>(std::stoul(request.target.substr(1)));
    if (answer.status / 100 == 3) answer.headers.emplace_back("Location", elsewhere);
    if (answer.status != 204) answer.body = "{\"status\":" + request.target.substr(1) + "}";
    return answer;
  });
  auto c = client();
  const unsigned statuses[] = {200, 204, 301, 302, 307, 308, 400, 401, 404, 500, 503};
  for (unsigned status : statuses) {
    SCOPED_TRACE(status);
    ForwardAnswer answer = post(*c, destination.origin() + "/" + std::to_string(status), "", "{}");
    ASSERT_EQ(answer.error, ForwardError::ok);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, status == 204 ? "" : "{\"status\":" + std::to_string(status) + "}");
  }
  EXPECT_EQ(destination.requests().size(), std::size(statuses));  // no request to /elsewhere
}

TEST_F(ForwardClientTest, CutsTheAnswerBodyAtTheLimitForEveryFraming) {
  HttpsDestination destination;
  destination.respond([](const RecordedRequest& request) {
    // target: /<framing>/<size>
    DestinationAnswer answer;
    answer.status = 201;
    const auto slash = request.target.find('/', 1);
    const std::string framing = request.target.substr(1, slash - 1);
    answer.framing = framing == "length"    ? Framing::content_length
                     : framing == "chunked" ? Framing::chunked
                                            : Framing::until_close;
    answer.body = pattern(std::stoul(request.target.substr(slash + 1)));
    return answer;
  });
  auto c = client();
  const std::size_t sizes[] = {0, 5, kRelayAnswerLimit, kRelayAnswerLimit + 1, 3'000'000};
  for (const char* framing : {"length", "chunked", "close"}) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(framing) + " " + std::to_string(size));
      ForwardAnswer answer = post(
          *c, destination.origin() + "/" + framing + "/" + std::to_string(size), "", "{}");
      ASSERT_EQ(answer.error, ForwardError::ok);
      EXPECT_EQ(answer.status, 201u);
      const std::string expected = pattern(std::min(size, kRelayAnswerLimit));
      EXPECT_EQ(answer.body.size(), expected.size());
      EXPECT_TRUE(answer.body == expected) << "body bytes differ";
    }
  }
}

TEST_F(ForwardClientTest, RefusesAddressesItCannotUse) {
  auto c = client();
  const char* urls[] = {
      "http://127.0.0.1:8443/api/login",  // https only
      "ftp://127.0.0.1/",
      "127.0.0.1:8443/api/login",
      "https://",
      "https:///api/login",
      "https://user@127.0.0.1/",
      "https://127.0.0.1:/",
      "https://127.0.0.1:0/",
      "https://127.0.0.1:65536/",
      "https://127.0.0.1:84x3/",
      "https://[::1/",
      "https://[not-v6]/",
      "https://127.1/",  // the resolver would read it as 127.0.0.1, the name check would not
      "https://exa mple.test/",
      "https://example..test/",
      "https://example.test/#fragment",
      "https://example.test/\r\nX-Injected: 1",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(post(*c, url, "", "{}").error, ForwardError::bad_address);
  }
}

TEST_F(ForwardClientTest, AcceptsEveryAddressForm) {
  HttpsDestination destination;
  auto c = client();
  const std::string port = std::to_string(destination.port());
  struct Case {
    std::string url, target, host, server_name;
  };
  const Case cases[] = {
      {"https://localhost:" + port + "/ai", "/ai", "localhost:" + port, "localhost"},
      {"HTTPS://LocalHost:" + port + "/ai", "/ai", "localhost:" + port, "localhost"},
      {"https://127.0.0.1:" + port, "/", "127.0.0.1:" + port, ""},
      {"https://127.0.0.1:" + port + "?model=x", "/?model=x", "127.0.0.1:" + port, ""},
      {"https://127.0.0.1:" + port + "/chat/completions?v=1", "/chat/completions?v=1",
       "127.0.0.1:" + port, ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.url);
    ASSERT_EQ(post(*c, each.url, "", "{}").error, ForwardError::ok);
    const RecordedRequest got = destination.requests().back();
    EXPECT_EQ(got.target, each.target);
    EXPECT_EQ(got.header("Host"), each.host);
    EXPECT_EQ(got.server_name, each.server_name);
  }
}

TEST_F(ForwardClientTest, ReportsADestinationItCannotTrustOrReach) {
  auto c = client();
  HttpsDestination untrusted(Certificate::untrusted);
  HttpsDestination wrong_name(Certificate::wrong_name);
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"closed port", "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/info"},
      {"untrusted issuer", untrusted.origin() + "/api/info"},
      {"certificate for another name", wrong_name.origin() + "/api/info"},
      {"unknown name", "https://no-such-host.invalid/api/info"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    ForwardAnswer answer = post(*c, each.url, "Bearer secret", "{}");
    EXPECT_EQ(answer.error, ForwardError::unreachable);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.body, "");
  }
  // The bearer token never reached a destination whose certificate failed.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(wrong_name.requests().empty());
}

TEST_F(ForwardClientTest, GivesUpWhenTheTimeLimitRunsOut) {
  HttpsDestination destination;
  destination.respond([](const RecordedRequest&) { return DestinationAnswer{.hold = true}; });
  auto c = client(ForwardOptions{.timeout = std::chrono::milliseconds(300)});
  ForwardAnswer answer = post(*c, destination.origin() + "/api/sync", "", "{}");
  EXPECT_EQ(answer.error, ForwardError::timed_out);
  EXPECT_TRUE(destination.wait_for_held_close(kHangGuard));
}

TEST_F(ForwardClientTest, AbandonsTheExchangeWhenCancelled) {
  HttpsDestination destination;
  destination.respond([](const RecordedRequest&) { return DestinationAnswer{.hold = true}; });
  auto c = client();

  ForwardCancel cancel;
  auto pending = start(*c, destination.origin() + "/api/chat", "", "{}", cancel);
  ASSERT_TRUE(destination.wait_for_held_request(kHangGuard));
  cancel.cancel();
  EXPECT_EQ(wait(pending).error, ForwardError::abandoned);
  EXPECT_TRUE(destination.wait_for_held_close(kHangGuard));  // the forwarded connection closed

  // Cancelled before it starts: abandoned as well, and nothing is sent.
  ForwardCancel early;
  early.cancel();
  HttpsDestination quiet;
  EXPECT_EQ(wait(start(*c, quiet.origin() + "/api/chat", "", "{}", early)).error,
            ForwardError::abandoned);
  EXPECT_TRUE(quiet.requests().empty());

  // Cancelling after the answer changes nothing: `done` ran once.
  HttpsDestination echo;
  ForwardCancel late;
  auto finished = start(*c, echo.origin() + "/api/chat", "", "{\"a\":1}", late);
  EXPECT_EQ(wait(finished).body, "{\"a\":1}");
  late.cancel();
  late.cancel();
  EXPECT_EQ(finished->calls.load(), 1);
}

TEST_F(ForwardClientTest, KeepsConcurrentExchangesApart) {
  HttpsDestination destination;
  auto c = client();
  constexpr int kExchanges = 24;
  std::vector<std::shared_ptr<Pending>> pending;
  for (int i = 0; i < kExchanges; ++i)
    pending.push_back(start(*c, destination.origin() + "/api/send", "",
                            "{\"n\":" + std::to_string(i) + "," + std::string(i * 997, ' ') + "}"));
  for (int i = 0; i < kExchanges; ++i) {
    ForwardAnswer answer = wait(pending[i]);
    ASSERT_EQ(answer.error, ForwardError::ok) << i;
    EXPECT_EQ(answer.body, "{\"n\":" + std::to_string(i) + "," + std::string(i * 997, ' ') + "}");
  }
}

}  // namespace
}  // namespace lanjian
