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
#include <mutex>
#include <memory>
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
using test::Framing;
using test::HttpsDestination;
using test::RecordedRequest;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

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

// A forwarded exchange's answer gathered whole.
struct ForwardAnswer {
  ForwardError error = ForwardError::ok;
  unsigned status = 0;  // the destination's status code, 3xx included (redirects are never followed)
  std::string body;     // at most kRelayAnswerLimit bytes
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
    if (counts) answer->error = ForwardError::ok;
    else *answer = ForwardAnswer{error == ForwardError::broken ? ForwardError::unreachable : error};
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
    if (request.target == "/hints") answer.interim = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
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
  destination.respond([](const RecordedRequest&) {
    return DestinationAnswer{.body = pattern(3'000'000)};
  });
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

// ---- The relay end to end: a page's POST through serve() to a local HTTPS destination ----

// A running server whose relay forwards to the given destinations.
struct Relay {
  std::string listener;  // "127.0.0.1:PORT"
  std::string prefix;    // "/<40 hex digits>/"
  std::uint16_t port = 0;

  std::string origin() const { return "http://" + listener; }
};

Relay start_relay(const std::string& cloud_origin, const std::string& ai_url) {
  auto content = std::make_shared<server::ContentSet>();
  content->add_copy("index.html", "<!doctype html><title>relay test</title>");
  server::ServeResult started =
      server::serve({.port = 0, .cloud_origin = cloud_origin, .ai_url = ai_url}, content);
  EXPECT_TRUE(started) << started.error.message();
  Relay relay;
  const std::string& address = started.start_address;  // http://127.0.0.1:PORT/<hex>/
  const std::size_t authority = std::string_view("http://").size();
  const std::size_t slash = address.find('/', authority);
  relay.listener = address.substr(authority, slash - authority);
  relay.prefix = address.substr(slash);
  relay.port = static_cast<std::uint16_t>(std::stoul(relay.listener.substr(relay.listener.find(':') + 1)));
  return relay;
}

struct PageAnswer {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer
};

// What the web view sends for a relayed call, plus `extra` headers.
http::request<http::string_body> page_request(const Relay& relay, const std::string& path,
                                              std::string body, const test::Headers& extra = {}) {
  http::request<http::string_body> request{http::verb::post, relay.prefix + path, 11};
  request.set(http::field::host, relay.listener);
  request.set(http::field::origin, relay.origin());
  request.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : extra) request.insert(name, value);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

tcp::socket connect_page(net::io_context& io, const Relay& relay) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), relay.port));
  return socket;
}

PageAnswer send_page(const Relay& relay, const http::request<http::string_body>& request) {
  net::io_context io;
  tcp::socket socket = connect_page(io, relay);
  // Written from a thread of its own, so an answer sent before the whole body was read still
  // arrives here.
  std::thread writer([&] {
    beast::error_code ignored;
    http::write(socket, request, ignored);
  });
  PageAnswer answer;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  answer.status = parser.get().result_int();
  answer.headers = parser.get().base();
  answer.body = parser.get().body();
  if (!parser.get().keep_alive()) {
    // The server must close: read until it does, or until the hang guard runs out.
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    char scrap[256];
    while (::poll(&waiting, 1, static_cast<int>(kHangGuard.count() * 1000)) == 1) {
      socket.read_some(net::buffer(scrap), ec);
      if (ec) {
        answer.closed = true;
        break;
      }
    }
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  writer.join();
  return answer;
}

PageAnswer send_page(const Relay& relay, const std::string& path, std::string body,
                     const test::Headers& extra = {}) {
  return send_page(relay, page_request(relay, path, std::move(body), extra));
}

// The page's side of a relayed answer read from a raw connection and parsed as it comes, so that
// a test can look at an answer still on its way, or one that ended early.
class PageReader {
 public:
  explicit PageReader(tcp::socket& socket) : socket_(socket) {
    parser_.eager(true);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Reads until `enough` holds, the answer is complete or the server closed the connection;
  // false when the hang guard ran out first.
  bool read(const std::function<bool()>& enough) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!enough() && !complete() && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd waiting{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1)
        return false;
      char scrap[64 * 1024];
      beast::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(scrap), ec);
      unparsed_.append(scrap, n);
      while (!unparsed_.empty() && !complete()) {
        beast::error_code parse_error;
        const std::size_t used = parser_.put(net::buffer(unparsed_), parse_error);
        unparsed_.erase(0, used);
        if (parse_error && parse_error != http::error::need_more) ADD_FAILURE() << parse_error.message();
        if (used == 0 || parse_error) break;
      }
      if (ec) {
        closed_ = true;
        beast::error_code partial;
        if (parser_.is_header_done() && !complete()) parser_.put_eof(partial);  // until-close bodies
      }
    }
    return true;
  }
  bool read_all() { return read([] { return false; }); }

  bool complete() const { return parser_.is_done(); }
  bool closed() const { return closed_; }
  const http::response<http::string_body>& answer() const { return parser_.get(); }

 private:
  tcp::socket& socket_;
  http::response_parser<http::string_body> parser_;
  std::string unparsed_;
  bool closed_ = false;
};

class RelayEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::trust_test_ca();  // before serve() makes its forwarding client
    cloud_ = new HttpsDestination;
    ai_ = new HttpsDestination;
    relay_ = new Relay(start_relay(cloud_->origin(), ai_->origin() + "/chat/completions"));
  }
  // The servers live until the process ends, so the destinations they name stay as well.

  void SetUp() override {
    cloud_->respond(nullptr);
    ai_->respond(nullptr);
  }

  static HttpsDestination* cloud_;
  static HttpsDestination* ai_;
  static Relay* relay_;
};
HttpsDestination* RelayEndToEnd::cloud_ = nullptr;
HttpsDestination* RelayEndToEnd::ai_ = nullptr;
Relay* RelayEndToEnd::relay_ = nullptr;

TEST_F(RelayEndToEnd, LoginReachesTheCloudWithOnlyTheRelaysHeaders) {
  cloud_->respond([](const RecordedRequest& request) {
    DestinationAnswer answer;
    answer.status = 200;
    answer.body = request.body;
    answer.headers = {{"Content-Type", "text/html"},
                      {"Set-Cookie", "session=1"},
                      {"ETag", "\"v1\""},
                      {"X-Destination", "yes"}};
    return answer;
  });
  // What a web view may add to the page's call; none of it may pass.
  const test::Headers page_headers = {
      {"Referer", relay_->origin() + relay_->prefix},
      {"Cookie", "a=b"},
      {"Accept-Language", "zh-CN,zh;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept", "*/*"},
      {"User-Agent", "PageEngine/1.0"},
      {"Sec-Fetch-Mode", "cors"},
      {"X-Forwarded-For", "10.0.0.1"},
  };
  const std::string body = R"({"username":"learner","password":"p"})";
  PageAnswer answer = send_page(*relay_, "api/login", body, page_headers);

  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(answer.headers[http::field::content_type], "application/json");
  for (const char* dropped : {"Set-Cookie", "ETag", "X-Destination"})
    EXPECT_EQ(answer.headers.count(dropped), 0u) << dropped;

  ASSERT_EQ(cloud_->requests().size(), 1u);
  const RecordedRequest got = cloud_->requests().back();
  EXPECT_EQ(got.target, "/api/login");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Authorization"), "");  // sent, and empty
  EXPECT_NE(got.header("User-Agent"), "PageEngine/1.0");
  EXPECT_EQ(lower_names(got), (std::set<std::string>{"host", "user-agent", "content-type",
                                                      "authorization", "content-length"}));
  EXPECT_TRUE(ai_->requests().empty());
}

TEST_F(RelayEndToEnd, EachPathReachesItsDestinationWithoutTheQuery) {
  struct Case {
    std::string path;
    HttpsDestination* destination;
    std::string target;
  };
  const Case cases[] = {
      {"api/sync?x=1", cloud_, "/api/sync"},
      {"api/admin/status", cloud_, "/api/admin/status"},
      {"ai", ai_, "/chat/completions"},
      {"ai?model=other", ai_, "/chat/completions"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    const std::size_t before = each.destination->requests().size();
    PageAnswer answer =
        send_page(*relay_, each.path, "{\"n\":1}", {{"Authorization", "Bearer key-1"}});
    EXPECT_EQ(answer.status, 200u);
    ASSERT_EQ(each.destination->requests().size(), before + 1);
    const RecordedRequest got = each.destination->requests().back();
    EXPECT_EQ(got.target, each.target);
    EXPECT_EQ(got.header("Authorization"), "Bearer key-1");
  }
}

TEST_F(RelayEndToEnd, ForwardsTwoMillionBytesAndRefusesOneMore) {
  cloud_->respond([](const RecordedRequest& request) {
    return DestinationAnswer{.body = std::to_string(request.body.size())};
  });
  const std::size_t before = cloud_->requests().size();
  PageAnswer fits = send_page(*relay_, "api/sync", std::string(2'000'000, 'a'));
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.body, "2000000");

  PageAnswer too_long = send_page(*relay_, "api/sync", std::string(2'000'001, 'a'));
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.body, "{}\n");
  EXPECT_EQ(too_long.headers[http::field::connection], "close");
  EXPECT_TRUE(too_long.closed);
  EXPECT_EQ(cloud_->requests().size(), before + 1);  // the long one never left
}

TEST_F(RelayEndToEnd, ARedirectComesBackAsTheAnswer) {
  const std::string elsewhere = cloud_->origin() + "/moved";
  cloud_->respond([&](const RecordedRequest&) {
    return DestinationAnswer{.status = 302,
                             .headers = {{"Location", elsewhere}, {"Content-Type", "text/html"}},
                             .body = "{\"moved\":true}"};
  });
  const std::size_t before = cloud_->requests().size();
  PageAnswer answer = send_page(*relay_, "api/info", "{}");
  EXPECT_EQ(answer.status, 302u);
  EXPECT_EQ(answer.body, "{\"moved\":true}");
  EXPECT_EQ(answer.headers[http::field::content_type], "application/json");
  EXPECT_EQ(answer.headers.count(http::field::location), 0u);
  EXPECT_EQ(cloud_->requests().size(), before + 1);  // not followed
}

TEST_F(RelayEndToEnd, ALongAnswerArrivesCutWithItsStatus) {
  ai_->respond([](const RecordedRequest& request) {
    return DestinationAnswer{.status = 200,
                             .body = pattern(3'000'000),
                             .framing = request.target.ends_with("chunked") ? Framing::chunked
                                                                          : Framing::content_length};
  });
  for (const char* path : {"ai", "ai?chunked"}) {
    SCOPED_TRACE(path);
    PageAnswer answer = send_page(*relay_, path, "{}");  // read whole, or the test fails
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.size(), kRelayAnswerLimit);
    EXPECT_TRUE(answer.body == pattern(kRelayAnswerLimit)) << "body bytes differ";
  }
}

TEST_F(RelayEndToEnd, TheAnswerIsCopiedThroughAsItArrives) {
  const std::string body = pattern(200'000);
  cloud_->respond([&](const RecordedRequest& request) {
    return DestinationAnswer{.headers = {{"Content-Type", "text/plain"}},
                             .body = body,
                             .framing = request.target == "/api/sync" ? Framing::chunked
                                                                      : Framing::content_length,
                             .pause_after = 1000};
  });
  struct Case {
    const char* path;
    const char* length;  // the page's Content-Length, empty when chunked
  };
  for (const Case each : {Case{"api/info", "200000"}, Case{"api/sync", ""}}) {
    SCOPED_TRACE(each.path);
    net::io_context io;
    tcp::socket page = connect_page(io, *relay_);
    http::write(page, page_request(*relay_, each.path, "{}"));
    PageReader reader(page);
    // The first bytes reach the page while the destination still holds back the rest.
    ASSERT_TRUE(reader.read([&] { return reader.answer().body().size() >= 1000; }));
    EXPECT_TRUE(reader.answer().body() == body.substr(0, 1000));
    EXPECT_FALSE(reader.complete());
    EXPECT_EQ(reader.answer().result_int(), 200u);
    EXPECT_EQ(reader.answer()[http::field::content_type], "application/json");
    EXPECT_EQ(reader.answer()[http::field::content_length], each.length);
    EXPECT_EQ(reader.answer().chunked(), *each.length == '\0');
    EXPECT_EQ(reader.answer()[http::field::cache_control], "no-store");  // the gate's headers

    cloud_->resume();
    ASSERT_TRUE(reader.read_all());
    EXPECT_TRUE(reader.complete());
    EXPECT_TRUE(reader.answer().body() == body) << reader.answer().body().size();
    EXPECT_FALSE(reader.closed());  // a whole answer leaves the connection open
  }
}

TEST_F(RelayEndToEnd, ADestinationThatBreaksOffLeavesThePagesAnswerIncomplete) {
  cloud_->respond([](const RecordedRequest& request) {
    return DestinationAnswer{.status = 201,
                             .body = pattern(200'000),
                             .framing = request.target == "/api/sync" ? Framing::chunked
                                                                      : Framing::content_length,
                             .break_after = 1000};
  });
  for (const char* path : {"api/info", "api/sync"}) {
    SCOPED_TRACE(path);
    net::io_context io;
    tcp::socket page = connect_page(io, *relay_);
    http::write(page, page_request(*relay_, path, "{}"));
    PageReader reader(page);
    ASSERT_TRUE(reader.read_all());
    EXPECT_TRUE(reader.closed());
    EXPECT_FALSE(reader.complete());  // short of its length, or without its last chunk
    EXPECT_EQ(reader.answer().result_int(), 201u);
    EXPECT_TRUE(reader.answer().body() == pattern(1000)) << reader.answer().body().size();
  }
}

TEST_F(RelayEndToEnd, AnswersWithoutABodyLeaveTheConnectionUsable) {
  cloud_->respond([](const RecordedRequest& request) {
    if (request.target == "/api/logout") return DestinationAnswer{.status = 204};
    if (request.target == "/api/info") return DestinationAnswer{.status = 304};
    return DestinationAnswer{.body = request.body};
  });
  net::io_context io;
  tcp::socket page = connect_page(io, *relay_);
  beast::flat_buffer buffer;
  struct Case {
    const char* path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {{"api/logout", 204, ""}, {"api/info", 304, ""}, {"api/sync", 200, "{\"a\":1}"}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    http::write(page, page_request(*relay_, each.path, "{\"a\":1}"));
    http::response_parser<http::string_body> parser;
    beast::error_code ec;
    http::read(page, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().result_int(), each.status);
    EXPECT_EQ(parser.get().body(), each.body);
    EXPECT_EQ(parser.get()[http::field::content_type], "application/json");
    if (each.status != 200) {
      EXPECT_EQ(parser.get().count(http::field::content_length), 0u);
      EXPECT_EQ(parser.get().count(http::field::transfer_encoding), 0u);
    }
  }
  EXPECT_EQ(buffer.size(), 0u);  // nothing stray after the answers
}

TEST_F(RelayEndToEnd, NoAnswerFromTheDestinationIs502) {
  HttpsDestination untrusted(Certificate::untrusted);
  struct Case {
    const char* what;
    std::string origin;
  };
  const Case cases[] = {
      {"closed port", "https://127.0.0.1:" + std::to_string(test::closed_port())},
      {"untrusted certificate", untrusted.origin()},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    Relay relay = start_relay(each.origin, each.origin + "/ai");
    PageAnswer answer = send_page(relay, "api/info", "{}", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, "{}\n");
    EXPECT_EQ(answer.headers[http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(RelayEndToEnd, APageThatLeavesAbandonsTheForwardedExchange) {
  HttpsDestination holding;
  holding.respond([](const RecordedRequest&) { return DestinationAnswer{.hold = true}; });
  Relay relay = start_relay(holding.origin(), holding.origin() + "/ai");
  net::io_context io;
  {
    tcp::socket page = connect_page(io, relay);
    http::write(page, page_request(relay, "api/chat", "{}"));
    ASSERT_TRUE(holding.wait_for_held_request(kHangGuard));
  }  // the page goes away
  EXPECT_TRUE(holding.wait_for_held_close(kHangGuard));
}

}  // namespace
}  // namespace lanjian
