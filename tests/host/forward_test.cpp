// The relay's forwarding client against a local HTTPS destination with a test CA.
#include <utility>  // before any Boost header under C++20

#include "content_set.hpp"
#include "forward.hpp"
#include "https_destination.hpp"
#include "serve.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace lanjian {
namespace {

using server::ForwardCancel;
using server::ForwardClient;
using server::ForwardError;
using server::ForwardOptions;
using server::ForwardSink;
using server::kRelayAnswerLimit;
using test::Certificate;
using test::DestinationAnswer;
using test::Drop;
using test::Framing;
using test::HttpsDestination;
using test::kHangGuard;
using test::pattern;
using test::RecordedRequest;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A forwarded exchange's answer gathered whole.
struct ForwardAnswer {
  ForwardError error = ForwardError::ok;
  unsigned status =
      0;             // the destination's status code, 3xx included (redirects are never followed)
  std::string body;  // at most kRelayAnswerLimit bytes
};

// Streams one exchange and gathers its answer: `done` runs once, after the end. Once the status
// has arrived, a later failure other than abandonment (a broken connection, the time limit) ends
// the body where it stands and the answer still counts.
void gather(ForwardClient& client, std::string url, std::string authorization, std::string body,
            ForwardCancel cancel, std::function<void(ForwardAnswer)> done) {
  auto answer = std::make_shared<ForwardAnswer>();
  ForwardSink sink;
  sink.head = [answer](unsigned status, std::optional<std::uint64_t>) { answer->status = status; };
  sink.body = [answer](std::string bytes, std::function<void()> more) {
    answer->body += bytes;
    more();
  };
  sink.end = [answer, done = std::move(done)](ForwardError error) {
    const bool counts = answer->status != 0 && error != ForwardError::abandoned;
    if (counts)
      answer->error = ForwardError::ok;
    else
      *answer = ForwardAnswer{error == ForwardError::broken ? ForwardError::unreachable : error};
    done(std::move(*answer));
  };
  client.stream(std::move(url), std::move(authorization), std::move(body), std::move(cancel),
                std::move(sink));
}

// A pending exchange: the answer, and how many times `done` ran.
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
    gather(c, url, authorization, body, cancel, [pending](ForwardAnswer answer) {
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
    EXPECT_EQ(got.header_names(), (std::set<std::string>{"host", "user-agent", "content-type",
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

TEST_F(ForwardClientTest, TakesAnAnswerSentBeforeTheBodyWasRead) {
  HttpsDestination destination;
  destination.respond_early([](const RecordedRequest&) {
    return DestinationAnswer{.status = 413, .body = "{\"error\":\"too large\"}"};
  });
  auto c = client();
  // More than the sockets can hold, so the write is still going when the destination stops.
  ForwardAnswer answer = post(*c, destination.origin() + "/api/sync", "", pattern(32'000'000));
  ASSERT_EQ(answer.error, ForwardError::ok);
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, "{\"error\":\"too large\"}");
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
      ForwardAnswer answer =
          post(*c, destination.origin() + "/" + framing + "/" + std::to_string(size), "", "{}");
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
      {"IPv6 literal, nothing listening",
       "https://[::1]:" + std::to_string(test::closed_port()) + "/api/info"},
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
  auto c = client(ForwardOptions{.timeout = std::chrono::milliseconds(500)});
  ForwardAnswer answer = post(*c, destination.origin() + "/api/sync", "", "{}");
  EXPECT_EQ(answer.error, ForwardError::timed_out);
  // On a busy machine the limit may run out before the request got there; if it got there, the
  // connection it came on is closed.
  if (!destination.requests().empty()) EXPECT_TRUE(destination.wait_for_held_close(kHangGuard));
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

TEST_F(ForwardClientTest, ReusesAConnectionOnlyWhileItIsSound) {
  HttpsDestination destination;
  destination.respond([](const RecordedRequest& request) {
    DestinationAnswer answer;
    answer.body = request.body;
    if (request.target == "/long") answer.body = pattern(3'000'000);
    if (request.target == "/until-close") answer.framing = Framing::until_close;
    if (request.target == "/then-close") answer.close_after = true;
    if (request.target == "/hints")
      answer.interim = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    return answer;
  });
  auto c = client();
  const std::string url = destination.origin();
  auto connection_of_last = [&] { return destination.requests().back().connection; };
  int ended = 0;

  // After a whole answer the next exchange goes over the same connection.
  ASSERT_EQ(post(*c, url + "/one", "", "1").body, "1");
  ASSERT_EQ(post(*c, url + "/two", "", "2").body, "2");
  // An interim 103 before the answer is no answer of its own: it would otherwise be taken for
  // this answer, and the real one for the next exchange's.
  ForwardAnswer hinted = post(*c, url + "/hints", "", "3");
  EXPECT_EQ(hinted.status, 200u);
  EXPECT_EQ(hinted.body, "3");
  ASSERT_EQ(post(*c, url + "/four", "", "4").body, "4");
  EXPECT_EQ(connection_of_last(), 1);

  // Each of these ends its connection, and the next exchange still gets its own answer whole
  // on a new one: a cut answer (its rest is never read), an answer that ran until the close, and
  // a connection the destination closed after answering.
  for (const char* ending : {"/long", "/until-close", "/then-close"}) {
    SCOPED_TRACE(ending);
    const int before = connection_of_last();
    ForwardAnswer ended_answer = post(*c, url + ending, "", "x");
    ASSERT_EQ(ended_answer.error, ForwardError::ok);
    ASSERT_TRUE(destination.wait_for_ended_connections(++ended, kHangGuard));
    EXPECT_EQ(post(*c, url + "/next", "", "next").body, "next");
    EXPECT_EQ(connection_of_last(), before + 1);
  }
}

// What a streamed exchange reported. With `withhold`, the first piece's `more` is kept uncalled.
struct Streamed {
  std::mutex mutex;
  std::condition_variable changed;
  bool withhold = false;
  std::function<void()> withheld;
  int heads = 0;
  unsigned status = 0;
  std::optional<std::uint64_t> length;
  int pieces = 0;
  std::string body;
  std::optional<ForwardError> end;

  ForwardSink sink(const std::shared_ptr<Streamed>& self) {
    ForwardSink sink;
    sink.head = [self](unsigned status, std::optional<std::uint64_t> length) {
      std::lock_guard lock(self->mutex);
      ++self->heads;
      self->status = status;
      self->length = length;
    };
    sink.body = [self](std::string bytes, std::function<void()> more) {
      {
        std::lock_guard lock(self->mutex);
        ++self->pieces;
        self->body += bytes;
        if (self->withhold && !self->withheld) {
          self->withheld = std::move(more);
          self->changed.notify_all();
          return;
        }
      }
      more();
    };
    sink.end = [self](ForwardError error) {
      std::lock_guard lock(self->mutex);
      self->end = error;
      self->changed.notify_all();
    };
    return sink;
  }

  bool wait(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHangGuard, condition);
  }
};

TEST_F(ForwardClientTest, StreamsTheAnswerAndSaysHowItEnded) {
  HttpsDestination destination;
  const std::string body = pattern(200'000);
  destination.respond([&](const RecordedRequest& request) {
    DestinationAnswer answer{.body = body};
    if (request.target == "/chunked") answer.framing = Framing::chunked;
    if (request.target == "/broken") answer.break_after = 1000;
    if (request.target == "/stalled") answer.pause_after = 1000;
    return answer;
  });
  struct Case {
    const char* target;
    std::optional<std::uint64_t> length;
    std::size_t bytes;
    ForwardError end;
  };
  const Case cases[] = {
      {"/length", body.size(), body.size(), ForwardError::ok},
      {"/chunked", std::nullopt, body.size(), ForwardError::ok},
      {"/broken", body.size(), 1000, ForwardError::broken},
      {"/stalled", body.size(), 1000, ForwardError::timed_out},  // the time limit after the status
  };
  auto c = client(ForwardOptions{.timeout = std::chrono::milliseconds(1500)});
  for (const Case& each : cases) {
    SCOPED_TRACE(each.target);
    auto streamed = std::make_shared<Streamed>();
    c->stream(destination.origin() + each.target, "", "{}", {}, streamed->sink(streamed));
    ASSERT_TRUE(streamed->wait([&] { return streamed->end.has_value(); }));
    std::lock_guard lock(streamed->mutex);
    EXPECT_EQ(*streamed->end, each.end);
    EXPECT_EQ(streamed->heads, 1);
    EXPECT_EQ(streamed->status, 200u);
    EXPECT_EQ(streamed->length, each.length);
    EXPECT_TRUE(streamed->body == body.substr(0, each.bytes)) << streamed->body.size();
  }
  destination.resume();
}

TEST_F(ForwardClientTest, ReadsOnOnlyOnceAPieceWasTakenOn) {
  HttpsDestination destination;
  destination.respond(
      [](const RecordedRequest&) { return DestinationAnswer{.body = pattern(3'000'000)}; });
  auto c = client();
  auto streamed = std::make_shared<Streamed>();
  streamed->withhold = true;
  ForwardCancel cancel;
  c->stream(destination.origin() + "/ai", "", "{}", cancel, streamed->sink(streamed));
  ASSERT_TRUE(streamed->wait([&] { return streamed->withheld != nullptr; }));
  // Plenty of time for more pieces, were the client reading on by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel.cancel();
  ASSERT_TRUE(streamed->wait([&] { return streamed->end.has_value(); }));
  std::lock_guard lock(streamed->mutex);
  EXPECT_EQ(streamed->pieces, 1);
  EXPECT_EQ(*streamed->end, ForwardError::abandoned);
}

// A kept-alive connection the destination ends just as the next call reuses it is the common
// case behind a load balancer that closes idle connections. Nothing of an answer came on it, so
// the call goes out once more on a new connection and its answer arrives whole. Each row has the
// destination end the reused connection at a moment of the test's choosing: while it is idle
// (the close may or may not have landed when the call goes out), or once the call has arrived on
// it (so the call is sent into a connection that is going away, every time).
TEST_F(ForwardClientTest, SendsTheCallAgainWhenAReusedConnectionEndsBeforeItsAnswer) {
  struct Case {
    const char* what;
    Drop drop;  // the reused connection's end once the call has arrived on it; none: idle close
    bool idle_close;
  };
  const Case cases[] = {
      {"closed while idle", Drop::none, true},
      {"closed when the call arrived", Drop::close, false},
      {"reset when the call arrived", Drop::reset, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    HttpsDestination destination;
    std::atomic<int> dropping{0};  // the connection to end when a call arrives on it
    destination.respond([&](const RecordedRequest& request) {
      DestinationAnswer answer{.body = request.body};
      if (request.connection == dropping) answer.drop = each.drop;
      return answer;
    });
    auto c = client();
    ASSERT_EQ(post(*c, destination.origin() + "/api/info", "", "first").body, "first");
    const int reused = destination.requests().back().connection;
    if (each.idle_close) destination.close_idle();
    dropping = reused;

    const ForwardAnswer answer = post(*c, destination.origin() + "/api/sync", "Bearer t", "second");
    ASSERT_EQ(answer.error, ForwardError::ok);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "second");
    const std::vector<RecordedRequest> got = destination.requests();
    EXPECT_EQ(got.back().connection, reused + 1);
    EXPECT_EQ(got.back().body, "second");
    EXPECT_EQ(got.back().header("Authorization"), "Bearer t");
    // Sent into the connection that went away (when it got there), then once on the new one.
    EXPECT_EQ(got.size(), each.idle_close ? 2u : 3u);
  }
}

// Only a reused connection that ends before its answer is tried again: a new connection that
// ends so is the destination's failure, and an answer that breaks off after its status is
// the answer; each call reached the destination once.
TEST_F(ForwardClientTest, SendsNoCallAgainOnANewConnectionOrAfterTheStatus) {
  HttpsDestination destination;
  destination.respond([](const RecordedRequest& request) {
    DestinationAnswer answer{.body = pattern(5000)};
    if (request.target == "/drop") answer.drop = Drop::close;
    if (request.target == "/break") answer.break_after = 100;
    return answer;
  });
  auto c = client();
  EXPECT_EQ(post(*c, destination.origin() + "/drop", "", "{}").error, ForwardError::unreachable);
  EXPECT_EQ(destination.requests().size(), 1u);

  ASSERT_EQ(post(*c, destination.origin() + "/whole", "", "{}").error, ForwardError::ok);
  auto streamed = std::make_shared<Streamed>();
  c->stream(destination.origin() + "/break", "", "{}", {}, streamed->sink(streamed));
  ASSERT_TRUE(streamed->wait([&] { return streamed->end.has_value(); }));
  EXPECT_EQ(*streamed->end, ForwardError::broken);
  EXPECT_EQ(streamed->body, pattern(100));
  const std::vector<RecordedRequest> got = destination.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].connection, got[1].connection);  // /break went over the reused connection
}

}  // namespace
}  // namespace lanjian
