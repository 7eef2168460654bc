// The service's HTTPS front against clients that misbehave: framing a proxy would read another
// way, more connections than it holds, and bursts of password hashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "harness.hpp"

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
  c.send("POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(c.receive().status, 200);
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
    logins.emplace_back([&] { c.post("/api/login", json{{"name", name}, {"password", kPassword}}); });
  while (count(service.log(), "/api/login 200") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.post("/api/sync", json::object(), reg.body["token"]).status, 200);
  // The sync did not wait behind the queue of sign-ins.
  EXPECT_LT(count(service.log(), "/api/login 200"), kLogins / 2u);
  for (auto& t : logins) t.join();
  EXPECT_EQ(count(service.log(), "/api/login 200"), std::size_t{kLogins});
}

}  // namespace
}  // namespace lanjian::cloud::test
