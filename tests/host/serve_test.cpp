// The loopback server's connections: pipelining, malformed requests, deadlines, descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expect_reply.hpp"
#include "https_destination.hpp"
#include "limits.hpp"
#include "serve.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

// A server of its own over a one-page set, relaying to `destination_origin`.
StartAddress start_server(const std::string& destination_origin) {
  auto content = std::make_shared<server::ContentSet>();
  content->add_copy("index.html", "<!doctype html><title>serve test</title>");
  server::ServeResult started = server::serve(
      {.port = 0, .cloud_origin = destination_origin, .ai_url = destination_origin + "/ai"},
      content);
  EXPECT_TRUE(started) << started.error.message();
  return split_start_address(started.start_address);
}

// The server's own ends of its connections (and its listener) in this process.
int server_sockets(std::uint16_t port) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port)
      ++count;
  }
  return count;
}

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
  std::string raw =
      request_text("GET", s.prefix, s.host, "X-Slow: " + std::string(40, 'x') + "\r\n");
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

// Framing that a server and something in front of it could read two ways is refused with the
// plain error reply before anything is routed, and the connection closes, so a request hidden
// in the body is never served. A broken relayed body gets the relay's 413 "{}".
TEST(Connections, AmbiguousFramingIsRefusedAndNothingIsForwarded) {
  trust_test_ca();
  HttpsDestination destination;
  const StartAddress s = start_server(destination.origin());
  const std::string page =
      "Host: " + s.host + "\r\nOrigin: " + s.origin + "\r\nContent-Type: application/json\r\n";
  const std::string post = "POST " + s.prefix + "api/sync HTTP/1.1\r\n" + page;
  // What would be served as a request of its own if the framing were read short.
  const std::string hidden = post + "Content-Length: 2\r\n\r\n{}";
  struct Case {
    const char* what;
    std::string raw;
    int status;  // 0: served normally (the control rows)
    const char* text;
    Gate gate;
  };
  const Case cases[] = {
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400,
       "400 Bad Request", Gate::none},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden, 400,
       "400 Bad Request", Gate::none},
      {"two Content-Length, same value", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, "400 Bad Request", Gate::none},
      {"Content-Length as a list", post + "Content-Length: 2, 2\r\n\r\n{}", 400, "400 Bad Request",
       Gate::none},
      {"Transfer-Encoding xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + hidden, 400,
       "400 Bad Request", Gate::none},
      {"Transfer-Encoding gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 400,
       "400 Bad Request", Gate::none},
      {"Transfer-Encoding chunked, identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + hidden, 400,
       "400 Bad Request", Gate::none},
      {"two Transfer-Encoding fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request", Gate::none},
      {"Transfer-Encoding in HTTP/1.0",
       "POST " + s.prefix + "api/sync HTTP/1.0\r\n" + page +
           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "400 Bad Request", Gate::none},
      {"obsolete line folding", post + "X-Note: a\r\n b\r\nContent-Length: 2\r\n\r\n{}", 400,
       "400 Bad Request", Gate::none},
      {"folding that hides a Transfer-Encoding",
       post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + hidden, 400, "400 Bad Request",
       Gate::none},
      {"request line over the limit",
       "POST " + s.prefix + std::string(server::kHeaderSizeLimit, 'a') + " HTTP/1.1\r\n" + page +
           "Content-Length: 2\r\n\r\n{}",
       400, "400 Bad Request", Gate::none},
      {"header over the limit",
       post + "X-Long: " + std::string(server::kHeaderSizeLimit, 'a') +
           "\r\nContent-Length: 2\r\n\r\n{}",
       400, "400 Bad Request", Gate::none},
      {"space before the colon of Content-Length", post + "Content-Length : 2\r\n\r\n{}" + hidden,
       400, "400 Bad Request", Gate::none},
      {"space before the colon of Transfer-Encoding",
       post + "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden, 400,
       "400 Bad Request", Gate::none},
      {"Content-Length with a sign", post + "Content-Length: +2\r\n\r\n{}", 400, "400 Bad Request",
       Gate::none},
      {"Content-Length negative", post + "Content-Length: -1\r\n\r\n{}", 400, "400 Bad Request",
       Gate::none},
      {"Content-Length overflowing",
       post + "Content-Length: 18446744073709551617\r\n\r\n{}" + hidden, 400, "400 Bad Request",
       Gate::none},
      {"bare line feeds",
       "POST " + s.prefix + "api/sync HTTP/1.1\nHost: " + s.host + "\nOrigin: " + s.origin +
           "\nContent-Type: application/json\nContent-Length: 2\n\n{}",
       400, "400 Bad Request", Gate::none},
      {"a NUL in a header value", post + "X-Note: a" + '\0' + "b\r\nContent-Length: 2\r\n\r\n{}",
       400, "400 Bad Request", Gate::none},
      {"chunk longer than its size",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx\r\n0\r\n\r\n" + hidden, 413, "{}",
       Gate::all},
      {"a request where the next chunk size should be",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n" + hidden, 413, "{}", Gate::all},
      {"chunk size not hexadecimal",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 413, "{}", Gate::all},
      {"chunk size overflowing",
       post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\n{}\r\n0\r\n\r\n", 413, "{}",
       Gate::all},
      {"chunk size not hexadecimal on a GET",
       "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host +
           "\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n{}\r\n0\r\n\r\n" + hidden,
       400, "400 Bad Request", Gate::none},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    Connection connection(s.port);
    connection.send(each.raw);
    const Reply reply = connection.receive();
    expect_plain_error(reply, each.status, each.text, each.gate);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(connection.closed_without_answer());
  }
  EXPECT_TRUE(destination.requests().empty());

  // The framings the page's engine uses still pass, letter case of the coding aside.
  for (const std::string framing :
       {"Content-Length: 2\r\n\r\n{}", "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    const Reply reply = round_trip(s.port, post + framing);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
  }
  EXPECT_EQ(destination.requests().size(), 3u);
}

// A thousand connections that send nothing, a byte now and then, or a header just short of the
// size limit and no end to it, neither lock out a normal request nor hold more than the cap of the
// server's descriptors or more memory than the cap's worth of full header buffers, and their
// deadlines close them.
TEST(Connections, HeldConnectionsAreCappedAndClosedByTheirDeadlines) {
  constexpr int kHeld = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of every connection live in this process.
  if (files.rlim_cur < 2 * kHeld + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kHeld + 200);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kHeld + 200) GTEST_SKIP() << "too few descriptors allowed";
  const StartAddress s = start_server("https://127.0.0.1:1");
  ASSERT_EQ(round_trip(s.port, request_text("GET", s.prefix, s.host)).status, 200);
  const std::size_t memory_before = resident_bytes();

  // A header that fills the server's buffer almost to the limit and never ends.
  const std::string padded =
      request_text("GET", s.prefix, s.host,
                   "X-Pad: " + std::string(server::kHeaderSizeLimit - 1024, 'p') + "\r\n");
  const std::string unfinished = padded.substr(0, padded.size() - 2);
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    if (i % 3 == 2)
      (void)::send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }
  // One in three starts a request and sends a byte of it every second.
  const std::string slow = request_text("GET", s.prefix, s.host);
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    for (std::size_t at = 0; dripping && at < slow.size(); ++at) {
      for (std::size_t i = 1; i < held.size(); i += 3)
        (void)::send(held[i], slow.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  const Reply reply = round_trip(s.port, request_text("GET", s.prefix, s.host));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<!doctype html><title>serve test</title>");
  // The listener plus at most the cap; sheds take a moment to land on their threads.
  bool bounded = false;
  for (int tries = 0; tries < 100 && !bounded; ++tries) {
    bounded = server_sockets(s.port) <= static_cast<int>(server::kConnectionLimit) + 1;
    if (!bounded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(bounded) << server_sockets(s.port) << " server sockets";
  // Each connection the server holds costs at most a few header buffers' worth.
  const std::size_t memory_held = resident_bytes();
  const std::size_t grown = memory_held > memory_before ? memory_held - memory_before : 0;
  RecordProperty("held_memory_kib", static_cast<int>(grown / 1024));
  if (kMemoryMeasured)
    EXPECT_LE(grown, server::kConnectionLimit * 4 * server::kHeaderSizeLimit)
        << grown / 1024 << " KiB for " << kHeld << " held connections";

  // Each held connection is closed by the server, without an answer.
  std::size_t ended = 0;
  std::vector<bool> done(held.size(), false);
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (ended < held.size() && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!done[i]) waiting.push_back({held[i], POLLIN, 0});
    if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
    for (const pollfd& p : waiting) {
      if (!p.revents) continue;
      char scrap[256];
      const ssize_t n = ::recv(p.fd, scrap, sizeof scrap, MSG_DONTWAIT);
      EXPECT_LE(n, 0) << "an answer on a held connection";
      const auto at = std::find(held.begin(), held.end(), p.fd) - held.begin();
      done[static_cast<std::size_t>(at)] = true;
      ++ended;
    }
  }
  dripping = false;
  dripper.join();
  EXPECT_EQ(ended, held.size());
  for (int fd : held) ::close(fd);
  EXPECT_EQ(server_sockets(s.port), 1);  // the listener alone
}

// Each phase of a connection has its deadline, and a byte now and then moves none of them: a
// connection that keeps the server waiting is closed without (another) answer. A kept-alive
// connection outlives the header limit, though, and serves its next request. (Loosely timed:
// the idle limit makes this take its 30 s; only outcomes are asserted.)
TEST(Connections, EveryPhaseEndsAtItsDeadline) {
  const StartAddress s = start_server("https://127.0.0.1:1");
  const std::string page = request_text("GET", s.prefix, s.host);
  const std::string with_body = request_text("GET", s.prefix, s.host, {}, std::string(100, 'b'));
  struct Case {
    const char* what;
    std::string at_once;  // sent first
    int answered;         // answers to it that must come
    std::chrono::seconds pause;
    std::string after_pause;  // then sent, and answered, when not empty
    std::string dripped;      // then sent a byte every two seconds
  };
  const std::vector<Case> cases = {
      {"sends nothing", "", 0, {}, "", ""},
      {"a header a byte at a time", "", 0, {}, "", page},
      {"a body a byte at a time",
       with_body.substr(0, with_body.size() - 90),
       0,
       {},
       "",
       std::string(90, 'b')},
      {"kept alive, then silent", page, 1, server::kHeaderReadLimit + std::chrono::seconds(1), page,
       ""},
      {"kept alive, then a header a byte at a time", page, 1, {}, "", page},
  };
  std::vector<std::thread> clients;
  std::vector<int> outcomes(cases.size(), -1);  // 1: closed as it should be
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      const Case& each = cases[i];
      Connection connection(s.port);
      int answers = 0;
      if (!each.at_once.empty()) connection.send(each.at_once);
      for (int n = 0; n < each.answered; ++n) answers += connection.receive().status == 200;
      std::this_thread::sleep_for(each.pause);
      if (!each.after_pause.empty()) {
        connection.send(each.after_pause);
        answers += connection.receive().status == 200;
      }
      trickle(connection, each.dripped, 1, std::chrono::milliseconds(2000));
      const int expected = each.answered + (each.after_pause.empty() ? 0 : 1);
      outcomes[i] =
          answers == expected && connection.closed_without_answer(server::kIdleLimit + kHangGuard);
    });
  }
  for (std::thread& client : clients) client.join();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i], 1) << cases[i].what;
}

// A chunk-size line that never ends (its extension growing without bound) is refused once it
// outgrows the read buffer, instead of being held until the request read limit: the server's
// memory does not grow with what the client sends.
TEST(Connections, AnEndlessChunkLineIsRefusedWithoutBeingHeld) {
  const StartAddress s = start_server("https://127.0.0.1:1");
  const std::string chunked = "Host: " + s.host + "\r\nOrigin: " + s.origin +
                              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked" +
                              "\r\n\r\n2;";
  struct Case {
    const char* what;
    std::string head;
    int status;
    const char* text;
    Gate gate;
  };
  const Case cases[] = {
      {"relayed POST", "POST " + s.prefix + "api/sync HTTP/1.1\r\n" + chunked, 413, "{}",
       Gate::all},
      {"GET", "GET " + s.prefix + " HTTP/1.1\r\n" + chunked, 400, "400 Bad Request", Gate::none},
  };
  constexpr std::size_t kPiece = 1 << 20;
  constexpr int kPieces = 64;  // far more than any buffer of the server's
  const std::string piece(kPiece, 'e');
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const std::size_t before = resident_bytes();
    Connection connection(s.port);
    connection.send(each.head);
    try {
      for (int i = 0; i < kPieces; ++i) connection.send(piece);
    } catch (const std::exception&) {
      // refused and closed before all of it was sent
    }
    const std::size_t after = resident_bytes();
    const Reply reply = connection.receive();
    expect_plain_error(reply, each.status, each.text, each.gate);
    EXPECT_EQ(reply.header("Connection"), "close");
    if (kMemoryMeasured)
      EXPECT_LT(after - std::min(after, before), kPieces * kPiece / 4)
          << (after - std::min(after, before)) / 1024 << " KiB held";
  }
}

// lanjian-test-server in a process of its own (with a descriptor limit of its own when given),
// killed when this goes.
class ServerProcess {
 public:
  explicit ServerProcess(std::size_t descriptor_limit = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = LANJIAN_TEST_SERVER, limit = std::to_string(descriptor_limit);
    char* argv[] = {program.data(), descriptor_limit ? limit.data() : nullptr, nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (spawned != 0 || line.empty()) throw std::runtime_error("the test server did not start");
    address_ = split_start_address(line);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  const StartAddress& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  StartAddress address_;
};

// Connections of the kinds that once held every slot of the server: readers that send requests
// and never read the answers, and connections kept alive between requests.
enum class Held { unread_words, kept_alive };

// Opens `count` connections of `kind` and returns once they have settled: until a pass over all
// of them moves no byte, neither one sent nor one received into their (small) buffers.
std::vector<int> hold(const StartAddress& s, Held kind, int count) {
  const std::string each =
      request_text("GET", s.prefix + (kind == Held::unread_words ? "words.js" : ""), s.host);
  std::vector<int> held;
  std::vector<std::size_t> sent;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // bounds the memory the kernel spends on these
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    held.push_back(fd);
    sent.push_back(0);
  }
  std::size_t last = 1;
  for (int pass = 0; pass < 200; ++pass) {
    std::size_t moved = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      while (sent[i] < each.size()) {
        const ssize_t n = ::send(held[i], each.data() + sent[i], each.size() - sent[i],
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent[i] += static_cast<std::size_t>(n);
        moved += static_cast<std::size_t>(n);
      }
      int queued = 0;
      ::ioctl(held[i], FIONREAD, &queued);
      moved += static_cast<std::size_t>(queued);
    }
    if (moved == last) break;
    last = moved;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return held;
}

// However the server's connections are held, the page loads on a fresh one: readers that never
// read their answers are shed (and reset once their answer has made no progress for the write
// limit), and the cap stays below the descriptors the process may hold, so that connections kept
// alive are shed rather than starve a new one in the listener's queue until their idle limit.
// (The fresh connection's reads give up after 20 s, sooner than that idle limit.) The server may
// hold few descriptors here, so that its cap is small: each unread answer keeps megabytes of
// the system's socket buffers until it is shed, and the cap is what bounds them.
TEST(Connections, HeldConnectionsDoNotKeepThePageFromLoading) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  // The server's workers are one per core, and one more for the relay, each with an event queue.
  const std::size_t others =
      server::kDescriptorReserve + 3 * (static_cast<std::size_t>(CPU_COUNT(&set)) + 1);
  constexpr std::size_t kCap = 40;
  const int held_count = static_cast<int>(others + kCap + 50);  // more than it may hold
  struct Case {
    const char* what;
    Held kind;
  };
  const Case cases[] = {
      {"words.js never read", Held::unread_words},
      {"kept alive between requests", Held::kept_alive},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    ServerProcess server(others + kCap);
    const StartAddress& s = server.address();
    const std::vector<int> held = hold(s, each.kind, held_count);
    Connection page(s.port);
    // A refused connection fails the row, not the rows after it.
    auto fetch = [&](const std::string& path) {
      try {
        page.send(request_text("GET", s.prefix + path, s.host));
        return page.receive();
      } catch (const std::exception&) {
        return Reply{};
      }
    };
    const Reply index = fetch("");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<!doctype html><title>test server</title>\n");
    const Reply words = fetch("words.js");
    EXPECT_EQ(words.status, 200);
    EXPECT_EQ(words.body.size(), 3'000'000u);
    for (int fd : held) ::close(fd);
  }
}

// A reader that takes nothing of its answer is closed once the answer has made no progress for
// the write limit, and does not hold its connection (nor the answer's memory) for good.
TEST(Connections, AnAnswerNobodyReadsEndsItsConnection) {
  ServerProcess server;
  const StartAddress& s = server.address();
  const std::vector<int> held = hold(s, Held::unread_words, 1);
  const auto give_up = std::chrono::steady_clock::now() + server::kWriteStallLimit + kHangGuard;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    // The unread answer's bytes stay queued; the close shows as a reset or an end behind them.
    pollfd watch{held[0], POLLRDHUP | POLLHUP | POLLERR, 0};
    closed = ::poll(&watch, 1, 1000) > 0;
  }
  EXPECT_TRUE(closed);
  ::close(held[0]);
}

}  // namespace
}  // namespace lanjian::test
