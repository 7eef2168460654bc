// The relay's own checks, before anything is forwarded. The fixture's destinations listen on no
// port, so a request that passes every check answers 502 "{}".
#include <gtest/gtest.h>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

// The largest body the relay accepts: a body of exactly this size passes, one byte more is
// refused.
constexpr std::size_t kBodyLimit = 2'000'000;

// The path is given without a leading slash and is appended straight to the fixture's prefix.
// `headers` is raw text, so each header in it must carry its own CRLF.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  const StartAddress& s = fixture_server();
  return request_text("POST", s.prefix + path, s.host, headers, body);
}
// The Origin and Content-Type pair that gets past the 403 check, so a test using it sees the
// result of the later checks on path and body.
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
  // Each case spoils one of the two headers and leaves the other right. "second Origin right"
  // sends two Origin lines: a correct one after a wrong one must not rescue the request.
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
    // api/login is a path the relay forwards, so the refusal can only come from the headers.
    expect_plain_error(round_trip(s.port, post("api/login", c.headers, "{}")), 403, "Forbidden",
                       Gate::all);
  }
}

TEST(RelayChecks, OnlyWhitelistedPathsAreForwarded) {
  const StartAddress& s = fixture_server();
  // Near misses of real paths: another letter case, a trailing slash, a parent such as api/admin,
  // an extra segment. The match must cover the whole path, not just its beginning.
  for (std::string path : {"api/Login", "api/admin", "api/login/", "api", "voice", "index.html",
                           "", "AI", "api/admin/users/x"}) {
    SCOPED_TRACE(path);
    expect_plain_error(round_trip(s.port, post(path, page_headers(), "{}")), 404,
                       "404 page not found", Gate::all);
  }
  // Here 502 is the sign of success. api/sync?x=1 shows that a query does not take part in the
  // match.
  for (std::string path : {"ai", "api/info", "api/register", "api/login", "api/logout",
                           "api/sync?x=1", "api/profile", "api/friends", "api/invite",
                           "api/respond", "api/chat", "api/send", "api/admin/users",
                           "api/admin/status"}) {
    SCOPED_TRACE(path);
    expect_plain_error(round_trip(s.port, post(path, page_headers(), "{}")), 502, "{}", Gate::all);
  }
}

TEST(RelayChecks, BodyOfTwoMillionBytesPassesOneMoreIs413AndCloses) {
  const StartAddress& s = fixture_server();
  {
    Reply reply = round_trip(s.port, post("api/sync", page_headers(), std::string(kBodyLimit, 'x')));
    expect_plain_error(reply, 502, "{}", Gate::all);  // past the limit, on to the destination
  }
  {
    Connection connection(s.port);
    connection.send(post("api/sync", page_headers(), std::string(kBodyLimit + 1, 'x')));
    Reply reply = connection.receive();
    expect_plain_error(reply, 413, "{}", Gate::all);
    EXPECT_EQ(reply.header("Connection"), "close");
    // After the 413 no second answer may follow, so the refused body is not taken for another
    // request.
    EXPECT_TRUE(connection.closed_without_answer());
  }
  {
    // Told only by the chunks, not by a Content-Length.
    std::string chunked = page_headers() + "Transfer-Encoding: chunked\r\n";
    std::string body;
    // 186a0 is 100,000 in hex. With <= the loop runs for 0, 100,000 and so on up to 2,000,000,
    // which is 21 chunks or 2,100,000 bytes; with < it would stop at exactly the limit and pass.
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
  // The connection stays open with 90 bytes owed, so only the read limit can bring this answer.
  Reply reply = connection.receive();
  expect_plain_error(reply, 413, "{}", Gate::all);
  EXPECT_EQ(reply.header("Connection"), "close");
}

TEST(RelayChecks, RefusedPostKeepsTheConnectionUsable) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  // Both requests go out together. The relay must consume the refused body, or its 7 bytes would
  // be read as the start of the GET.
  connection.send(post("api/nothing", page_headers(), "{\"a\":1}") +
                  request_text("GET", s.prefix + "plane.svg", s.host));
  EXPECT_EQ(connection.receive().status, 404);
  EXPECT_EQ(connection.receive().body, fixture_member("plane.svg"));
}

}  // namespace
}  // namespace lanjian::test
