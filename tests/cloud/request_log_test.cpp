// The request log of the real service in both formats: one line per request with its route,
// status, time and id, no password, token or message text; and where request ids come from.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace lanjian::cloud::test {
namespace {

// The second account's password. OneLinePerRequestAndNoSecret also searches the log for it and
// expects no match.
const std::string kPassword = "correct horse 1";

// The process id modulo 100000 tells test runs apart and the counter tells calls apart: in process
// 123456 the first two calls with "logged" give logged.23456.1 and logged.23456.2.
std::string unique_name(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "." + std::to_string(getpid() % 100000) + "." + std::to_string(++n);
}

// What the log holds for one request id. Route and status come from the last line read with that
// id; count reveals repeated lines, which the size of the map would hide.
struct Logged {
  std::string route;
  int status = 0;
  int count = 0;
};

// The request lines of a log by request id; fails the test on a line of neither form.
std::map<std::string, Logged> request_lines(const std::string& log, const std::string& format) {
  static const std::regex text_line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \S+ (\S+) (\S+) (\d{3}) \d+ms id=(\S+)$)");
  std::map<std::string, Logged> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::string id, route;
    int status = 0;
    if (format == "json") {
      // With exceptions off, malformed text parses to a discarded value, which is no object, so
      // broken JSON and a bare number or array end in the same failure below.
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << line;
        continue;
      }
      // Only the JSON form lets other lines pass; in text form each line has to match the pattern.
      // A request line without its id is skipped here and shows up as a missing entry in the
      // caller.
      if (!j.contains("request_id") || !j.contains("route")) continue;  // another kind of line
      for (const char* field : {"time", "client", "method", "duration_ms"})
        EXPECT_TRUE(j.contains(field)) << field << " missing: " << line;
      id = j["request_id"];
      route = j["route"];
      status = j["status"];
    } else {
      std::smatch m;
      if (!std::regex_match(line, m, text_line)) {
        ADD_FAILURE() << "not a request line: " << line;
        continue;
      }
      route = m[2];
      status = std::stoi(m[3]);
      id = m[4];
    }
    // The first line with an id creates the entry with count 0; a second one overwrites route and
    // status and makes count 2.
    auto& l = out[id];
    l.route = route;
    l.status = status;
    ++l.count;
  }
  return out;
}

class RequestLog : public ::testing::TestWithParam<std::string> {};

TEST_P(RequestLog, OneLinePerRequestAndNoSecret) {
  if (store_kind() != "sqlite") GTEST_SKIP() << "the log does not depend on the store";
  const std::string format = GetParam();
  Process service(fresh_store_url(), {"--log-format", format});
  Client c(service.port());
  const std::string password = "Quartz-zebra-" + format + "-77", wrong = "Wrong-guess-" + format,
                    text = "meet at the library " + format;
  struct Sent {
    std::string id, route;
    int status;
  };
  std::vector<Sent> sent;
  std::vector<std::string> tokens;
  // Requests go through here so that sent lists each one the log must show. The query is cut off
  // the expected route; without a '?' find gives npos and substr keeps the whole path. Tokens are
  // gathered from any answer that has one.
  auto post = [&](const std::string& path, const json& body, const std::string& token = "") {
    auto r = c.post(path, body, token);
    sent.push_back({r.header("x-request-id"), path.substr(0, path.find('?')), r.status});
    if (r.body.is_object() && r.body.contains("token")) tokens.push_back(r.body["token"]);
    return r;
  };
  std::string a = unique_name("logged"), b = unique_name("logged");
  ASSERT_EQ(post("/api/register", {{"name", a}, {"password", password}}).status, 200);
  ASSERT_EQ(post("/api/register", {{"name", b}, {"password", kPassword}}).status, 200);
  // The order of the two registrations decides whose token is whose. These are copies because
  // later sign-ins append to the vector, which may move its elements.
  const std::string ta = tokens[0], tb = tokens[1];
  EXPECT_EQ(post("/api/login", {{"name", a}, {"password", wrong}}).status, 401);
  ASSERT_EQ(post("/api/login", {{"name", a}, {"password", password}}).status, 200);
  ASSERT_EQ(post("/api/invite", {{"name", b}}, ta).status, 200);
  json id = post("/api/friends", json::object(), tb).body["items"][0]["id"];
  ASSERT_EQ(post("/api/respond", {{"id", id}, {"action", "accept"}}, tb).status, 200);
  ASSERT_EQ(post("/api/send", {{"id", id}, {"text", text}}, ta).status, 200);
  ASSERT_EQ(post("/api/chat", {{"id", id}}, tb).status, 200);
  ASSERT_EQ(post("/api/sync", {{"days", {{"2026-04-04", {"7-7"}}}}}, ta).status, 200);
  EXPECT_EQ(post("/api/nothing?token=" + ta, json::object()).status, 404);
  // The log names an unknown path "other", so the route noted by post, /api/nothing, is replaced.
  // The token in that query must not reach the log either.
  sent.back().route = "other";
  // Stopped, so that the line of the last answer is written too.
  ASSERT_EQ(service.stop(SIGTERM), 0);

  const std::string log = service.log();
  auto lines = request_lines(log, format);
  // Equal sizes rule out extra ids; the lookups and counts below then pair each request with
  // exactly one line.
  EXPECT_EQ(lines.size(), sent.size()) << log;
  for (const auto& s : sent) {
    ASSERT_EQ(s.id.size(), 32u) << s.route;
    auto it = lines.find(s.id);
    ASSERT_NE(it, lines.end()) << s.route << " " << s.id << " is not in the log";
    EXPECT_EQ(it->second.count, 1) << s.route;
    EXPECT_EQ(it->second.route, s.route);
    EXPECT_EQ(it->second.status, s.status) << s.route;
  }
  // The word "library" is searched for on its own too, so a shortened message text would also be
  // found.
  for (const auto& secret : {password, wrong, kPassword, text, std::string("library")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  for (const auto& token : tokens) EXPECT_EQ(log.find(token), std::string::npos) << token;
}

INSTANTIATE_TEST_SUITE_P(Formats, RequestLog, ::testing::Values("text", "json"));

// A request id comes from the trusted proxy's X-Request-Id when it has an id's form; any other
// request gets one of the service's own, and every answer carries its id back.
TEST(RequestIds, TakenFromTheTrustedProxyOnly) {
  if (store_kind() != "sqlite") GTEST_SKIP() << "request ids do not depend on the store";
  Process service(fresh_store_url(), {"--trust-proxy", "127.0.0.1"});
  // source is the address the client connects from, sent the header value, and kept whether the
  // answer must return that value. The lengths 128 and 129 mark the limit on both sides.
  struct Case {
    std::string source, sent;
    bool kept;
  } cases[] = {
      {"127.0.0.1", "7f3c9a2e-0d1b-4c5e-9f00-112233445566", true},
      {"127.0.0.1", "nginx.req:Abc+/=@~_", true},
      {"127.0.0.1", std::string(128, 'a'), true},
      {"127.0.0.1", std::string(129, 'a'), false},
      {"127.0.0.1", "two words", false},
      {"127.0.0.1", "quote\"d", false},
      {"127.0.0.1", "", false},
      {"127.0.0.9", "7f3c9a2e-0d1b-4c5e-9f00-aabbccddeeff", false},  // not the proxy
  };
  std::set<std::string> made;
  for (const auto& k : cases) {
    Connection c(service.port(), k.source);
    // The request is built as text so the header can be slipped in right behind the request line:
    // the first CRLF ends that line and + 2 steps over it.
    std::string request = request_text("/api/info", "{}");
    if (!k.sent.empty())
      request.insert(request.find("\r\n") + 2, "X-Request-Id: " + k.sent + "\r\n");
    c.send(request);
    auto r = c.receive();
    EXPECT_EQ(r.status, 200);
    std::string id = r.header("x-request-id");
    if (k.kept) {
      EXPECT_EQ(id, k.sent);
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << k.sent << " -> " << id;
      EXPECT_TRUE(made.insert(id).second) << "an id was made twice: " << id;
    }
  }
  {
    // A refusal at the door carries one too.
    Connection c(service.port());
    c.send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    auto refused = c.receive();
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("x-request-id").size(), 32u);
  }
  ASSERT_EQ(service.stop(SIGTERM), 0);
  // The leading " id=" and the newline make this match the whole id, not a part of a longer one.
  EXPECT_NE(service.log().find(" id=" + cases[0].sent + "\n"), std::string::npos) << service.log();
}

}  // namespace
}  // namespace lanjian::cloud::test
