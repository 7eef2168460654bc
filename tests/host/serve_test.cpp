// The loopback server's connections: pipelining, malformed requests, deadlines, descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

TEST(Connections, AnswersPipelinedRequestsInOrderOnOneConnection) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  connection.send(request_text("GET", s.prefix + "tablet.css", s.host) +
                  request_text("GET", s.prefix + "nothing-here", s.host) +
                  request_text("GET", s.prefix + "plane.svg", s.host));
  EXPECT_EQ(connection.receive().body, fixture_member("tablet.css"));
  EXPECT_EQ(connection.receive().status, 404);
  EXPECT_EQ(connection.receive().body, fixture_member("plane.svg"));
}

TEST(Connections, MalformedRequestGetsBadRequest) {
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
TEST(Connections, TricklingHeadersAreCutWithoutAnswer) {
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
TEST(Connections, FirstRequestHeaderLimitCountsFromTheConnection) {
  const StartAddress& s = fixture_server();
  Connection connection(s.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string raw = request_text("GET", s.prefix + "plane.svg", s.host);
  trickle(connection, raw, raw.size() / 10 + 1, std::chrono::milliseconds(250));
  EXPECT_TRUE(connection.closed_without_answer());
}

// The listener and the sockets it accepts must not leak into processes the program starts (the
// web engine's helpers), or a helper would keep the port and connections open.
TEST(Connections, ListenerAndAcceptedSocketsCloseOnExec) {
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
