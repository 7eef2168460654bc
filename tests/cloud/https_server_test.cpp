// The service's HTTPS front against clients that misbehave: framing a proxy would read another
// way, more connections than it holds, and bursts of password hashing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "limits.hpp"
#include "messages.hpp"

namespace lanjian::cloud::test {
namespace {

const std::string kPassword = "correct horse 1";

std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "." + std::to_string(getpid() % 100000) + "." + std::to_string(++n);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HttpsServer, TransferCodingsOtherThanChunkedAreRefused) {
  Process service(fresh_store_url(), {});
  // The bytes after the headers hold a second request, which a proxy in front would have sent
  // as this request's body: it must never be served.
  const std::string smuggled = request_text("/api/info", "{}");
  for (const char* coding : {"xchunked", "gzip", "chunked, identity", "identity"}) {
    Connection c(service.port());
    c.send(std::string("POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/json\r\nTransfer-Encoding: ") +
           coding + "\r\n\r\n" + smuggled);
    EXPECT_EQ(c.receive().status, 400) << coding;
    EXPECT_THROW(c.receive(), std::exception) << coding << ": the connection stayed open";
  }
  // Chunked itself is read as HTTP/1.1 has it.
  Connection c(service.port());
  c.send(
      "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(c.receive().status, 200);
}

// A chunked /api/info whose body is `chunks` followed by the last chunk and `trailer`.
std::string chunked_info(const std::string& chunks, const std::string& trailer) {
  return "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         chunks + "0\r\n" + trailer + "\r\n";
}

TEST(HttpsServer, MalformedRequestsEndTheirOwnConnectionOnly) {
  Process service(fresh_store_url(), {});
  const std::string body = "2\r\n{}\r\n";
  // Each ended the service (a field too long for the parser's table escaped the network thread)
  // or was held whole however long its line (the unparsed bytes a connection may hold are 64 KiB);
  // now each is refused and its connection closed, or answered as before.
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool stays_open;
  } cases[] = {
      {"a chunk extension of 100 KiB",
       chunked_info("2;" + std::string(100 * 1024, 'e') + "\r\n{}\r\n", ""), 400, false},
      {"a chunk extension of 100 KiB after a first chunk",
       chunked_info("1\r\n{\r\n1;" + std::string(100 * 1024, 'e') + "\r\n}\r\n", ""), 400, false},
      {"a trailer field of 65,600 bytes",
       chunked_info(body, "X-T: " + std::string(65600, 'a') + "\r\n"), 400, false},
      {"a trailer field of 65,000 bytes",
       chunked_info(body, "X-T: " + std::string(65000, 'a') + "\r\n"), 200, true},
      {"a trailer of many fields, 80 KB in all",
       chunked_info(body,
                    [] {
                      std::string t;
                      for (int i = 0; i < 2000; ++i)
                        t += "X-" + std::to_string(i) + ": " + std::string(32, 'v') + "\r\n";
                      return t;
                    }()),
       400, false},
  };
  for (const auto& c : cases) {
    Connection connection(service.port());
    connection.send(c.request);
    Reply r;
    try {
      r = connection.receive(std::chrono::seconds(30));
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": no answer (" << e.what() << ")";
    }
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.stays_open)
      EXPECT_EQ(connection.post("/api/info", json::object()).status, 200) << c.what;
    else
      EXPECT_TRUE(ends_unanswered(connection)) << c.what;
    // Everyone else is still served.
    EXPECT_EQ(Client(service.port()).post("/api/info", json::object()).status, 200) << c.what;
  }
}

TEST(HttpsServer, ConnectionCapShedsTheOldestIdle) {
  constexpr int kCap = 8;
  Process service(fresh_store_url(), {"--max-connections", std::to_string(kCap)});
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kCap; ++i) {
    idle.push_back(std::make_unique<Connection>(service.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a clear order of age
  }
  // A newcomer is served; the connection idle longest made room for it.
  EXPECT_EQ(Client(service.port()).post("/api/info", json::object()).status, 200);
  EXPECT_THROW(idle.front()->receive(), std::exception);
  idle.back()->send(request_text("/api/info", "{}"));
  EXPECT_EQ(idle.back()->receive().status, 200);
}

// A connection that has sent part of a request's head and nothing more.
std::unique_ptr<Connection> slow_head(int port, const std::string& source = "") {
  auto c = std::make_unique<Connection>(port, source);
  c->send("POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  return c;
}

// The status a new client's /api/info gets, or -1 when it is not served at all.
int fresh_client(int port, const std::string& source) {
  try {
    return Client(port, source).post("/api/info", json::object()).status;
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(HttpsServer, ConnectionsStillSendingTheirHeadMakeRoom) {
  constexpr int kCap = 16;
  struct Case {
    const char* what;
    std::string (*source)(int);
  } cases[] = {
      {"from one address", [](int) { return std::string("127.0.0.2"); }},
      {"from as many addresses", [](int i) { return "127.0.1." + std::to_string(i + 1); }},
  };
  for (const auto& c : cases) {
    Process service(fresh_store_url(), {"--max-connections", std::to_string(kCap)});
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < kCap; ++i) slow.push_back(slow_head(service.port(), c.source(i)));
    EXPECT_EQ(fresh_client(service.port(), "127.0.0.99"), 200) << c.what;
  }
}

TEST(HttpsServer, AHeadHasADeadlineOfItsOwn) {
  Process service(fresh_store_url(), {});
  Connection waiting(service.port());
  ASSERT_EQ(waiting.post("/api/info", json::object()).status, 200);
  auto slow = slow_head(service.port());
  // The head's deadline closes the slow connection while one that has waited for a request since
  // before it began is still open: a deadline shorter than the idle one, counted from the head's
  // first byte.
  EXPECT_TRUE(ends_unanswered(*slow));
  EXPECT_EQ(waiting.post("/api/info", json::object()).status, 200);
}

TEST(HttpsServer, OneAddressCannotTakeEveryConnection) {
  constexpr int kLearners = 8;
  const int per_address = static_cast<int>(limits::kConnectionsPerAddress);
  Process service(fresh_store_url(),
                  {"--max-connections", std::to_string(kLearners + per_address)});
  std::vector<std::unique_ptr<Connection>> learners, flood;
  for (int i = 0; i < kLearners; ++i) {
    learners.push_back(std::make_unique<Connection>(service.port(), "127.0.0.3"));
    ASSERT_EQ(learners.back()->post("/api/info", json::object()).status, 200);
  }
  // More than one address may hold, with the table full: the address makes room from its own.
  for (int i = 0; i < per_address + 16; ++i)
    flood.push_back(slow_head(service.port(), "127.0.0.2"));
  for (auto& l : learners) EXPECT_EQ(l->post("/api/info", json::object()).status, 200);
  EXPECT_EQ(fresh_client(service.port(), "127.0.0.4"), 200);
}

// Seconds of processor time the process has used.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int open_descriptors(int pid) {
  auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<int>(std::distance(dir, std::filesystem::directory_iterator()));
}

int plain_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "connect";
  return fd;
}

TEST(HttpsServer, OutOfDescriptorsTheServiceWaitsAndShedsInsteadOfSpinning) {
  // The service may open few descriptors, and its connection cap (half of them) lies above
  // what remains after the database's: accepting fails for lack of descriptors, not for the cap.
  const std::string url = fresh_store_url();
  auto service = std::make_unique<Process>(url, std::vector<std::string>{});
  const int baseline = open_descriptors(service->pid());
  ASSERT_EQ(service->stop(SIGTERM), 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = baseline * 3 / 2;
  ::setrlimit(RLIMIT_NOFILE, &low);
  service = std::make_unique<Process>(url, std::vector<std::string>{});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const int pid = service->pid();
  const int spare = static_cast<int>(low.rlim_cur) - open_descriptors(pid);
  ASSERT_GT(spare, 0);
  ASSERT_LT(spare, static_cast<int>(low.rlim_cur / 2)) << "the cap would refuse first";
  // Silent connections waiting for their TLS handshake: more than there are descriptors.
  std::vector<int> silent;
  for (int i = 0; i < spare + 4; ++i) silent.push_back(plain_connection(service->port()));
  while (open_descriptors(pid) < static_cast<int>(low.rlim_cur) - 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // While connections wait that it has no descriptor for, the service takes a small share of
  // one core (spinning on the failing accept took all of it).
  const double cpu_before = cpu_seconds(pid);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(cpu / wall, 0.25) << cpu << " s of processor time in " << wall << " s";
  // The oldest idle connections make room: a learner's call behind them is answered.
  EXPECT_EQ(Client(service->port()).post("/api/info", json::object()).status, 200);
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

TEST(HttpsServer, PasswordHashingDoesNotHoldUpSync) {
  Process service(fresh_store_url(), {});
  Client c(service.port());
  std::string name = unique("busy");
  auto reg = c.post("/api/register", json{{"name", name}, {"password", kPassword}});
  ASSERT_EQ(reg.status, 200);
  // Many more sign-ins at once than there are workers: each hashes a password.
  constexpr int kLogins = 64;
  std::vector<std::thread> logins;
  for (int i = 0; i < kLogins; ++i)
    logins.emplace_back([&] {
      c.post("/api/login", json{{"name", name}, {"password", kPassword}});
    });
  while (count(service.log(), "/api/login 200") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.post("/api/sync", json::object(), reg.body["token"]).status, 200);
  // The sync did not wait behind the queue of sign-ins.
  EXPECT_LT(count(service.log(), "/api/login 200"), kLogins / 2u);
  for (auto& t : logins) t.join();
  EXPECT_EQ(count(service.log(), "/api/login 200"), std::size_t{kLogins});
}

// Wrong sign-ins from many addresses at once, through the balancer, and the owner's right one
// after them from an address with no failures. While the owner waits, at most a few of them are
// answered (the log has a line per answer, in order), where it waited behind all of them; the
// rest are answered 503 at once.
TEST(HttpsServer, ASignInFloodWaitsBehindTheOwner) {
  const std::string proxy = "127.0.0.9";
  // More than the queue holds, and more addresses than the budget of failing ones.
  constexpr int kFlood = 120;
  static_assert(kFlood > limits::kHashQueue && kFlood > limits::kFailureBudget);
  struct Case {
    const char* what;
    std::string (*address)(int);
    bool guessed_before;  // each address of the flood has failed once already
  } cases[] = {
      {"from one IPv6 /64", [](int i) { return "2001:db8:5:6::" + std::to_string(1000 + i); },
       false},
      {"from many addresses that guessed before",
       [](int i) {
         return "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
       },
       true},
  };
  for (const auto& c : cases) {
    Process service(fresh_store_url(), {"--trust-proxy", proxy});
    const std::string name = unique("owner");
    ASSERT_EQ(Client(service.port())
                  .post("/api/register", json{{"name", name}, {"password", kPassword}})
                  .status,
              200);
    auto login = [&](const std::string& from, const std::string& password) {
      std::string text =
          request_text("/api/login", json{{"name", name}, {"password", password}}.dump());
      return text.insert(text.find("\r\n") + 2, "X-Forwarded-For: " + from + "\r\n");
    };
    if (c.guessed_before) {
      std::vector<std::thread> guessers;
      for (int t = 0; t < 8; ++t)
        guessers.emplace_back([&, t] {
          for (int i = t; i < kFlood; i += 8) {
            Connection g(service.port(), proxy);
            g.send(login(c.address(i), "wrong wrong wrong"));
            EXPECT_EQ(g.receive().status, 401);
          }
        });
      for (auto& t : guessers) t.join();
    }
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < kFlood; ++i)
      flood.push_back(std::make_unique<Connection>(service.port(), proxy));
    for (int i = 0; i < kFlood; ++i) flood[i]->send(login(c.address(i), "wrong wrong wrong"));
    const std::string owner = "203.0.113.5";
    Connection mine(service.port(), proxy);
    // From here on, a flood answer logged before the owner's is one the owner waited behind.
    const std::size_t owner_sent = service.log().size();
    mine.send(login(owner, kPassword));
    EXPECT_EQ(mine.receive().status, 200) << c.what;
    int refused = 0;
    for (auto& f : flood) {
      Reply r = f->receive();
      if (r.status != 503) continue;
      ++refused;
      EXPECT_EQ(r.error(), msg::kBusy);
      EXPECT_FALSE(r.header("retry-after").empty());
    }
    EXPECT_GT(refused, 0) << c.what;
    std::string log = service.log().substr(owner_sent);
    EXPECT_LE(count(log.substr(0, log.find(owner + " POST /api/login 200")), "/api/login 401"),
              2 * limits::kConcurrentHashes + 1)
        << c.what;
  }
}

TEST(HttpsServer, ThrottlesCountTheAddressTheTrustedProxyForwards) {
  const std::string proxy = "127.0.0.9";
  Process service(fresh_store_url(), {"--trust-proxy", proxy});
  std::string name = unique("behind");
  ASSERT_EQ(Client(service.port())
                .post("/api/register", json{{"name", name}, {"password", kPassword}})
                .status,
            200);
  auto guess = [&](const std::string& source, const std::string& forwarded) {
    Connection c(service.port(), source);
    std::string text =
        request_text("/api/login", json{{"name", name}, {"password", "wrong wrong wrong"}}.dump());
    text.insert(text.find("\r\n") + 2, "X-Forwarded-For: " + forwarded + "\r\n");
    c.send(text);
    return c.receive().status;
  };
  // Through the balancer: one learner's failures stop that learner's address only.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guess(proxy, "203.0.113.7"), 401);
  EXPECT_EQ(guess(proxy, "203.0.113.7"), 429);
  // What the client sent itself comes first; the balancer appends the address it saw.
  EXPECT_EQ(guess(proxy, "198.51.100.1, 203.0.113.7"), 429);
  EXPECT_EQ(guess(proxy, "203.0.113.7, 198.51.100.1"), 401);
  EXPECT_EQ(guess(proxy, "203.0.113.8"), 401);
  // From anyone else the header is ignored: a new address per request changes nothing.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(guess("127.0.0.2", "192.0.2." + std::to_string(i + 1)), 401);
  EXPECT_EQ(guess("127.0.0.2", "192.0.2.99"), 429);
  EXPECT_NE(service.log().find("203.0.113.7 POST /api/login 429"), std::string::npos);
}

}  // namespace
}  // namespace lanjian::cloud::test
