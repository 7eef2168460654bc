// The relay: its checks of a page's POST, then the relay end to end, a page's POST through
// serve() to a local HTTPS destination.
#include <utility>  // before any Boost header under C++20

#include "content_set.hpp"
#include "expect_reply.hpp"
#include "https_destination.hpp"
#include "serve.hpp"
#include "server_fixture.hpp"
#include "test_os.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

// ---- The relay's own checks, before anything is forwarded. The fixture's destinations listen
// on no port, so a request that passes every check answers 502 "{}".
namespace lanjian::test {
namespace {

constexpr std::size_t kBodyLimit = 2'000'000;

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  const StartAddress& s = fixture_server();
  return request_text("POST", s.prefix + path, s.host, headers, body);
}
std::string page_headers() {
  return "Origin: " + fixture_server().origin + "\r\nContent-Type: application/json\r\n";
}

TEST(RelayChecks, OriginAndContentTypeMustBeExact) {
  const StartAddress& s = fixture_server();
  const std::string origin = "Origin: " + s.origin + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, headers;
  };
  const std::vector<Case> cases = {
      {"no Origin", json},
      {"other origin", "Origin: http://localhost:" + std::to_string(s.port) + "\r\n" + json},
      {"origin with slash", "Origin: " + s.origin + "/\r\n" + json},
      {"second Origin right", "Origin: null\r\n" + origin + json},
      {"no Content-Type", origin},
      {"charset", origin + "Content-Type: application/json; charset=utf-8\r\n"},
      {"letter case", origin + "Content-Type: Application/JSON\r\n"},
      {"other type", origin + "Content-Type: text/plain\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_plain_error(round_trip(s.port, post("api/login", c.headers, "{}")), 403, "Forbidden",
                       Gate::all);
  }
}

TEST(RelayChecks, OnlyWhitelistedPathsAreForwarded) {
  const StartAddress& s = fixture_server();
  for (std::string path : {"api/Login", "api/admin", "api/login/", "api", "voice", "index.html", "",
                           "AI", "api/admin/users/x"}) {
    SCOPED_TRACE(path);
    expect_plain_error(round_trip(s.port, post(path, page_headers(), "{}")), 404,
                       "404 page not found", Gate::all);
  }
  for (std::string path :
       {"ai", "api/info", "api/register", "api/login", "api/logout", "api/sync?x=1", "api/profile",
        "api/friends", "api/invite", "api/respond", "api/chat", "api/send", "api/admin/users",
        "api/admin/status"}) {
    SCOPED_TRACE(path);
    expect_plain_error(round_trip(s.port, post(path, page_headers(), "{}")), 502, "{}", Gate::all);
  }
}

TEST(RelayChecks, BodyOfTwoMillionBytesPassesOneMoreIs413AndCloses) {
  const StartAddress& s = fixture_server();
  {
    Reply reply =
        round_trip(s.port, post("api/sync", page_headers(), std::string(kBodyLimit, 'x')));
    expect_plain_error(reply, 502, "{}", Gate::all);  // past the limit, on to the destination
  }
  {
    Connection connection(s.port);
    connection.send(post("api/sync", page_headers(), std::string(kBodyLimit + 1, 'x')));
    Reply reply = connection.receive();
    expect_plain_error(reply, 413, "{}", Gate::all);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(connection.closed_without_answer());
  }
  {
    // Told only by the chunks, not by a Content-Length.
    std::string chunked = page_headers() + "Transfer-Encoding: chunked\r\n";
    std::string body;
    for (std::size_t sent = 0; sent <= kBodyLimit; sent += 100'000)
      body += "186a0\r\n" + std::string(100'000, 'y') + "\r\n";
    body += "0\r\n\r\n";
    const StartAddress& s2 = fixture_server();
    Connection connection(s2.port);
    connection.send("POST " + s2.prefix + "api/sync HTTP/1.1\r\nHost: " + s2.host + "\r\n" +
                    chunked + "\r\n" + body);
    Reply reply = connection.receive();
    expect_plain_error(reply, 413, "{}", Gate::all);
    EXPECT_EQ(reply.header("Connection"), "close");
  }
}

// A body that does not arrive within the request read limit is answered 413, not dropped.
// (Takes the full 15 s; only the outcome is asserted.)
TEST(RelayChecks, BodyNotReadInTimeIs413) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  std::string head = post("api/sync", page_headers(), std::string(100, 'x'));
  connection.send(head.substr(0, head.size() - 90));  // the header and 10 of 100 body bytes
  Reply reply = connection.receive();
  expect_plain_error(reply, 413, "{}", Gate::all);
  EXPECT_EQ(reply.header("Connection"), "close");
}

TEST(RelayChecks, RefusedPostKeepsTheConnectionUsable) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  connection.send(post("api/nothing", page_headers(), "{\"a\":1}") +
                  request_text("GET", s.prefix + "plane.svg", s.host));
  EXPECT_EQ(connection.receive().status, 404);
  EXPECT_EQ(connection.receive().body, fixture_member("plane.svg"));
}

}  // namespace
}  // namespace lanjian::test

// ---- The relay end to end: a page's POST through serve() to a local HTTPS destination ----
namespace lanjian {
namespace {

using server::kRelayAnswerLimit;
using namespace test;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A running server whose relay forwards to the given destinations.
struct Relay {
  std::string listener;  // "127.0.0.1:PORT"
  std::string prefix;    // "/<40 hex digits>/"
  std::uint16_t port = 0;

  std::string origin() const { return "http://" + listener; }
};

Relay start_relay(const std::string& cloud_origin, const std::string& ai_url,
                  std::chrono::milliseconds forward_timeout = server::kForwardTimeout) {
  auto content = std::make_shared<server::ContentSet>();
  content->add_copy("index.html", "<!doctype html><title>relay test</title>");
  server::ServeResult started = server::serve({.port = 0,
                                               .cloud_origin = cloud_origin,
                                               .ai_url = ai_url,
                                               .forward_timeout = forward_timeout},
                                              content);
  EXPECT_TRUE(started) << started.error.message();
  Relay relay;
  const std::string& address = started.start_address;  // http://127.0.0.1:PORT/<hex>/
  const std::size_t authority = std::string_view("http://").size();
  const std::size_t slash = address.find('/', authority);
  relay.listener = address.substr(authority, slash - authority);
  relay.prefix = address.substr(slash);
  relay.port =
      static_cast<std::uint16_t>(std::stoul(relay.listener.substr(relay.listener.find(':') + 1)));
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
    char scrap[256];
    while (test::os::wait_readable(socket, kHangGuard)) {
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
      if (left.count() <= 0 || !test::os::wait_readable(socket_, left)) return false;
      char scrap[64 * 1024];
      beast::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(scrap), ec);
      unparsed_.append(scrap, n);
      while (!unparsed_.empty() && !complete()) {
        beast::error_code parse_error;
        const std::size_t used = parser_.put(net::buffer(unparsed_), parse_error);
        unparsed_.erase(0, used);
        if (parse_error && parse_error != http::error::need_more)
          ADD_FAILURE() << parse_error.message();
        if (used == 0 || parse_error) break;
      }
      if (ec) {
        closed_ = true;
        beast::error_code partial;
        if (parser_.is_header_done() && !complete())
          parser_.put_eof(partial);  // until-close bodies
      }
    }
    return true;
  }
  bool read_all() {
    return read([] { return false; });
  }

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
  EXPECT_EQ(got.header_names(), (std::set<std::string>{"host", "user-agent", "content-type",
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
                             .framing = request.target.ends_with("chunked")
                                            ? Framing::chunked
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
    return DestinationAnswer{
        .headers = {{"Content-Type", "text/plain"}},
        .body = body,
        .framing = request.target == "/api/sync" ? Framing::chunked : Framing::content_length,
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
    return DestinationAnswer{
        .status = 201,
        .body = pattern(200'000),
        .framing = request.target == "/api/sync" ? Framing::chunked : Framing::content_length,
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
  const Case cases[] = {
      {"api/logout", 204, ""}, {"api/info", 304, ""}, {"api/sync", 200, "{\"a\":1}"}};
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
    // The page goes away: the connection is reset, not ended.
    page.set_option(net::socket_base::linger(true, 0));
    page.close();
  }
  EXPECT_TRUE(holding.wait_for_held_close(kHangGuard));
}

// A page that has sent its whole request and shut its side of the connection still waits for
// the answer: the end of its stream is no sign that it went away.
TEST_F(RelayEndToEnd, AHalfClosedPageStillGetsItsAnswer) {
  cloud_->respond([](const RecordedRequest& request) {
    DestinationAnswer answer{.body = request.body};
    answer.pause_after = 2;  // the answer is still on its way when the page has half-closed
    return answer;
  });
  net::io_context io;
  tcp::socket page = connect_page(io, *relay_);
  http::write(page, page_request(*relay_, "api/sync", "{\"a\":1}"));
  page.shutdown(tcp::socket::shutdown_send);
  PageReader reader(page);
  ASSERT_TRUE(reader.read([&] { return reader.answer().body().size() >= 2; }));
  cloud_->resume();
  ASSERT_TRUE(reader.read_all());
  EXPECT_EQ(reader.answer().result_int(), 200u);
  EXPECT_EQ(reader.answer().body(), "{\"a\":1}");
  EXPECT_TRUE(reader.complete());
}

// A destination that misbehaves ends, promptly, in the answer the page is promised: 502 "{}"
// when no usable answer came, else the status with at most the answer limit of the body (cut
// short, and the connection closed, when the destination stalls or breaks its framing after its
// status), never one of the destination's own headers, never more memory held than a few
// answer buffers, and no connection to the destination left open unless it ended whole.
TEST(RelayDestinations, MisbehavingDestinationsEndInTheDocumentedAnswer) {
  test::trust_test_ca();
  const std::string kept_body = pattern(3000);
  constexpr std::chrono::milliseconds kShortLimit{1000};
  struct Case {
    const char* what;
    DestinationAnswer answer;  // unused for "down"
    unsigned status;           // 502: the relay's own "{}"
    std::size_t body_bytes;    // of the destination's body, when it answered
    bool complete;             // the page's answer is whole (else cut, connection closed)
    bool reusable = false;     // the destination's connection may stay open for the next call
    // The forwarding limit: short for the cases about it, and out of reach for the others, whose
    // answers must arrive whole however slow the machine (under wine a 2.1 MB answer takes
    // seconds).
    std::chrono::milliseconds limit = std::chrono::seconds(30);
  };
  const Case cases[] = {
      {"down", {}, 502, 0, true},
      {"garbage instead of HTTP",
       {.body = kept_body, .interim = "SSH-2.0-nonsense\r\n\r\n"},
       502,
       0,
       true},
      {"status line out of range",
       {.body = kept_body, .interim = "HTTP/1.1 1000 Big\r\n\r\n"},
       502,
       0,
       true},
      {"silent past the time limit", {.hold = true}, 502, 0, true, false, kShortLimit},
      {"stalls after its status past the time limit",
       {.status = 201, .body = kept_body, .pause_after = 1000},
       201,
       1000,
       false,
       false,
       kShortLimit},
      {"more than the answer limit",
       {.status = 200, .body = pattern(3'000'000)},
       200,
       kRelayAnswerLimit,
       true},
      {"a chunk-size line without end",
       {.status = 200, .endless_chunk_line = 64 << 20},
       200,
       0,
       false},
      {"headers that must not pass",
       {.status = 200,
        .headers = {{"Set-Cookie", "s=1"},
                    {"Location", "https://elsewhere.test/"},
                    {"ETag", "\"v\""},
                    {"Cache-Control", "max-age=600"},
                    {"Access-Control-Allow-Origin", "*"},
                    {"Content-Security-Policy", "default-src *"},
                    {"Referrer-Policy", "unsafe-url"},
                    {"Content-Encoding", "identity"},
                    {"Strict-Transport-Security", "max-age=1"},
                    {"Content-Type", "text/html"}},
        .body = kept_body},
       200,
       3000,
       true,
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    std::optional<HttpsDestination> destination;
    std::string origin = "https://127.0.0.1:" + std::to_string(test::closed_port());
    if (std::string_view(each.what) != "down") {
      destination.emplace();
      const DestinationAnswer answer = each.answer;
      destination->respond([answer](const RecordedRequest&) { return answer; });
      origin = destination->origin();
    }
    Relay relay = start_relay(origin, origin + "/ai", each.limit);
    const std::size_t memory_before = resident_bytes();
    net::io_context io;
    tcp::socket page = connect_page(io, relay);
    http::write(page, page_request(relay, "api/sync", "{}", {{"Authorization", "Bearer t"}}));
    PageReader reader(page);
    ASSERT_TRUE(reader.read_all());
    if (destination) destination->resume();
    if (destination) {
      const std::uint16_t port = destination->port();
      const int allowed = each.reusable ? 1 : 0;
      const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
      while (sockets_to(port) > allowed && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_LE(sockets_to(port), allowed) << "connections to the destination left open";
    }
    const std::size_t memory_after = resident_bytes();
    if (kMemoryMeasured)
      EXPECT_LT(memory_after - std::min(memory_before, memory_after), std::size_t{16} << 20)
          << (memory_after - std::min(memory_before, memory_after)) / 1024 << " KiB held";
    const auto& got = reader.answer();
    EXPECT_EQ(got.result_int(), each.status);
    EXPECT_EQ(reader.complete(), each.complete);
    if (each.status == 502) {
      EXPECT_EQ(got.body(), "{}\n");
      EXPECT_EQ(got[http::field::content_type], "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(reader.closed(), !each.complete);
    EXPECT_EQ(got.body().size(), each.body_bytes);
    EXPECT_TRUE(got.body() == each.answer.body.substr(0, each.body_bytes)) << "body bytes differ";
    EXPECT_EQ(got[http::field::content_type], "application/json");
    // The gate's headers, once each, not the destination's.
    EXPECT_EQ(got[http::field::cache_control], "no-store");
    EXPECT_EQ(got["Content-Security-Policy"], kPolicy);
    EXPECT_EQ(got["Referrer-Policy"], "no-referrer");
    for (const char* name : {"Cache-Control", "Content-Security-Policy", "Referrer-Policy"})
      EXPECT_EQ(got.count(name), 1u) << name;
    for (const char* name : {"Set-Cookie", "Location", "ETag", "Access-Control-Allow-Origin",
                             "Content-Encoding", "Strict-Transport-Security"})
      EXPECT_EQ(got.count(name), 0u) << name;
  }
}

}  // namespace
}  // namespace lanjian
