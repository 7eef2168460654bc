// The request gate: host and prefix checks, routing by method, deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Gate, StartAddressHasLoopbackHostAndFortyHexDigits) {
  const StartAddress& s = fixture_server();
  EXPECT_EQ(s.host, "127.0.0.1:" + std::to_string(s.port));
  ASSERT_EQ(s.prefix.size(), 42u);
  EXPECT_EQ(s.prefix.find_first_not_of("0123456789abcdef", 1), 41u);
  EXPECT_NE(s.prefix, second_fixture_server().prefix);
}

TEST(Gate, ThePageItselfCarriesTheThreeHeaders) {
  Reply reply = get("");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body, fixture_member("index.html"));
  expect_gate_headers(reply, Gate::all);
}

// Every way of naming the wrong host or missing the prefix: 404 without the gate's headers.
TEST(Gate, RefusesWrongHostOrPrefixWithoutGateHeaders) {
  const StartAddress& s = fixture_server();
  const std::string port = std::to_string(s.port);
  const std::string digits = s.prefix.substr(1, 40);
  struct Case {
    std::string name, raw;
  };
  const std::vector<Case> cases = {
      {"localhost", request_text("GET", s.prefix, "localhost:" + port)},
      {"no port", request_text("GET", s.prefix, "127.0.0.1")},
      {"other name", request_text("GET", s.prefix, "example.com:" + port)},
      {"host with trailing dot", request_text("GET", s.prefix, "127.0.0.1.:" + port)},
      {"no Host", "GET " + s.prefix + " HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nHost: " + s.host +
                        "\r\n\r\n"},
      {"absolute target, wrong authority",
       request_text("GET", "http://localhost:" + port + s.prefix, s.host)},
      {"no trailing slash", request_text("GET", "/" + digits, s.host)},
      {"upper-case digits", request_text("GET", "/" + upper(digits) + "/", s.host)},
      {"previous start's prefix",
       request_text("GET", second_fixture_server().prefix, s.host)},
      {"no prefix", request_text("GET", "/index.html", s.host)},
      {"bad escape", request_text("GET", s.prefix + "%zz", s.host)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_plain_error(round_trip(s.port, c.raw), 404, "404 page not found", Gate::none);
  }
}

TEST(Gate, AcceptsAbsoluteTargetsAndEscapedPrefixes) {
  const StartAddress& s = fixture_server();
  struct Case {
    std::string name, raw;
  };
  // The prefix is checked on the decoded path: %2F is its closing slash, %61 an "a".
  std::string encoded_slash = s.prefix.substr(0, 41) + "%2F";
  std::string encoded_digit = s.prefix;
  std::size_t digit = encoded_digit.find_first_of("abcdef");
  if (digit != std::string::npos) encoded_digit.replace(digit, 1, "%6" + std::string(1, "123456"[encoded_digit[digit] - 'a']));
  const std::vector<Case> cases = {
      {"absolute target", request_text("GET", s.origin + s.prefix, "ignored.example")},
      {"escaped slash", request_text("GET", encoded_slash, s.host)},
      {"escaped digit", request_text("GET", encoded_digit, s.host)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = round_trip(s.port, c.raw);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, fixture_member("index.html"));
  }
}

TEST(Gate, MethodsOtherThanGetAndPostAreForbidden) {
  const StartAddress& s = fixture_server();
  for (std::string method : {"PUT", "OPTIONS", "DELETE", "get", "Post"}) {
    SCOPED_TRACE(method);
    expect_plain_error(round_trip(s.port, request_text(method, s.prefix, s.host)), 403,
                       "Forbidden", Gate::all);
  }
  // HEAD gets the same headers and no body: the next answer on the connection comes clean.
  Connection connection(s.port);
  connection.send(request_text("HEAD", s.prefix, s.host) +
                  request_text("GET", s.prefix + "plane.svg", s.host));
  Reply head = connection.receive(/*to_head=*/true);
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.header("Content-Length"), "10");
  expect_gate_headers(head, Gate::all);
  EXPECT_EQ(connection.receive().body, fixture_member("plane.svg"));
}

TEST(Gate, AnswersPipelinedRequestsInOrderOnOneConnection) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  connection.send(request_text("GET", s.prefix + "tablet.css", s.host) +
                  request_text("GET", s.prefix + "nothing-here", s.host) +
                  request_text("GET", s.prefix + "plane.svg", s.host));
  EXPECT_EQ(connection.receive().body, fixture_member("tablet.css"));
  EXPECT_EQ(connection.receive().status, 404);
  EXPECT_EQ(connection.receive().body, fixture_member("plane.svg"));
}

TEST(Gate, MalformedRequestGetsBadRequest) {
  const StartAddress& s = fixture_server();
  Reply reply = round_trip(s.port, "GET / HTTP/1.1\r\nHost " + s.host + "\r\n\r\n");
  expect_plain_error(reply, 400, "400 Bad Request", Gate::none);
}

// Sends `raw` in pieces of `piece` bytes with a pause after each; stops once the server has
// closed the connection.
void trickle(Connection& connection, const std::string& raw, std::size_t piece,
             std::chrono::milliseconds pause) {
  for (std::size_t at = 0; at < raw.size(); at += piece) {
    try {
      connection.send(raw.substr(at, piece));
    } catch (const std::exception&) {
      return;  // the server has closed already
    }
    std::this_thread::sleep_for(pause);
  }
}

// A client that sends its request line and headers slower than the header limit allows is cut
// off without an answer. (Loosely timed: only the outcome is asserted.)
TEST(Gate, TricklingHeadersAreCutWithoutAnswer) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  std::string raw = request_text("GET", s.prefix, s.host, "X-Slow: " + std::string(40, 'x') + "\r\n");
  raw.pop_back();  // never complete
  trickle(connection, raw, 1, std::chrono::milliseconds(300));
  EXPECT_TRUE(connection.closed_without_answer());
}

// The server reads a connection's first request from the moment it accepts it: a client that
// waits before it starts sending still has to finish its header within the header limit of the
// connection's start. (Loosely timed: the header is finished a second after that limit, and a
// second before the limit would end counted from its first byte.)
TEST(Gate, FirstRequestHeaderLimitCountsFromTheConnection) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string raw = request_text("GET", s.prefix + "plane.svg", s.host);
  trickle(connection, raw, raw.size() / 10 + 1, std::chrono::milliseconds(250));
  EXPECT_TRUE(connection.closed_without_answer());
}

// The listener and the sockets it accepts must not leak into processes the program starts (the
// web engine's helpers), or a helper would keep the port and connections open.
TEST(Gate, ListenerAndAcceptedSocketsCloseOnExec) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  connection.send(request_text("GET", s.prefix + "plane.svg", s.host));
  ASSERT_EQ(connection.receive().status, 200);
  int server_sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != s.port)
      continue;
    ++server_sockets;  // the listener, or the server's end of the connection
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(server_sockets, 2);
}

}  // namespace
}  // namespace lanjian::test
