// lanjian-cloud behind Debian's nginx with the site configuration the package ships: learners
// register, sync and chat through it, and the sign-in throttle counts the address nginx forwards,
// not nginx's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"

using namespace lanjian::cloud::test;

namespace {

const std::string kPassword = "correct horse 1";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port nothing listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Replaces `from` in `text`; fails the test when the shipped configuration no longer has it.
void swap_in(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the site configuration has no '" << from << "'";
  text.replace(at, from.size(), to);
}

// nginx in the foreground with everything it writes in `dir`.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& site, int port) : port_(port) {
    std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/error.log;\nevents {}\nhttp {\n"
                        << "  log_format ids '$request_id';\n"
                        << "  access_log " << dir << "/access.log ids;\n"
                        << "  client_body_temp_path " << dir << "/body;\n"
                        << "  proxy_temp_path " << dir << "/proxy;\n"
                        << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                        << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                        << "  scgi_temp_path " << dir << "/scgi;\n"
                        << "  include " << site << ";\n}\n";
    std::string bin = std::getenv("LANJIAN_NGINX");
    pid_ = fork();
    if (pid_ == 0) {
      execl(bin.c_str(), bin.c_str(), "-p", dir.c_str(), "-c", conf.c_str(), "-e",
            (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !accepts(port_); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ < 0 || !accepts(port_))
      ADD_FAILURE() << "nginx did not start: " << read_text(dir + "/error.log");
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Account {
  std::string name, token;
};

}  // namespace

TEST(BehindNginx, LearnersSyncAndChatAndTheThrottleSeesTheirAddresses) {
  if (store_kind() != "sqlite") GTEST_SKIP() << "the proxy does not depend on the store";
  if (!std::getenv("LANJIAN_NGINX")) GTEST_SKIP() << "no nginx";
  // The service's own certificate, for the name nginx checks it under.
  std::string dir = work_dir() + "/nginx";
  ASSERT_EQ(std::system(("mkdir -p " + dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 2 -keyout " +
                         dir + "/service-key.pem -out " + dir +
                         "/service-cert.pem -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost 2>/dev/null")
                            .c_str()),
            0);
  // A later flag wins: the service's certificate instead of the one learners see at nginx.
  Process service(fresh_store_url(), {"--tls-cert", dir + "/service-cert.pem", "--tls-key",
                                      dir + "/service-key.pem", "--trust-proxy", "127.0.0.1"});
  ASSERT_GT(service.port(), 0);

  std::string site = read_text(LANJIAN_NGINX_SITE);
  int port = free_port();
  swap_in(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
  swap_in(site, "listen [::]:443 ssl;", "");
  swap_in(site, "/etc/letsencrypt/live/cloud.example.org/fullchain.pem", cert_file());
  swap_in(site, "/etc/letsencrypt/live/cloud.example.org/privkey.pem", key_file());
  swap_in(site, "https://127.0.0.1:8443", "https://127.0.0.1:" + std::to_string(service.port()));
  swap_in(site, "/etc/lanjian-cloud/cert.pem", dir + "/service-cert.pem");
  if (HasFatalFailure()) return;
  std::ofstream(dir + "/site.conf") << site;
  Nginx nginx(dir, dir + "/site.conf", port);
  if (HasFailure()) return;

  // Each learner from an address of their own, all of them through nginx.
  Client one(port, "127.0.0.2"), two(port, "127.0.0.3"), guesser(port, "127.0.0.4");
  auto sign_up = [](const Client& c, const std::string& name) {
    auto r = c.post("/api/register", json{{"name", name}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Account{name, r.body.value("token", "")};
  };
  std::string stem = std::to_string(getpid() % 100000);
  auto a = sign_up(one, "proxied.a" + stem), b = sign_up(two, "proxied.b" + stem);
  auto synced = one.post("/api/sync", json{{"days", {{"2026-02-03", {"1-4", "2-9"}}}}}, a.token);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body["days"]["2026-02-03"], json({"1-4", "2-9"}));
  EXPECT_EQ(two.post("/api/sync", json::object(), b.token).body["days"], json::object());

  ASSERT_EQ(one.post("/api/invite", json{{"name", b.name}}, a.token).status, 200);
  json id = two.post("/api/friends", json::object(), b.token).body["items"][0]["id"];
  ASSERT_EQ(two.post("/api/respond", json{{"id", id}, {"action", "accept"}}, b.token).status, 200);
  ASSERT_EQ(one.post("/api/send", json{{"id", id}, {"text", "你好 through nginx"}}, a.token).status,
            200);
  auto chat = two.post("/api/chat", json{{"id", id}}, b.token);
  ASSERT_EQ(chat.status, 200) << chat.body;
  ASSERT_EQ(chat.body["items"].size(), 1u);
  EXPECT_EQ(chat.body["items"][0]["body"], "你好 through nginx");

  // The guesser's failures stop the guesser only, even when it names another address itself
  // (nginx replaces the header); the owner signs in through the same nginx.
  for (int i = 0; i < 5; ++i) {
    Connection c(port, "127.0.0.4");
    std::string text = request_text(
        "/api/login", json{{"name", a.name}, {"password", "wrong wrong wrong"}}.dump());
    text.insert(text.find("\r\n") + 2, "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n");
    c.send(text);
    EXPECT_EQ(c.receive().status, 401) << i;
  }
  EXPECT_EQ(guesser.post("/api/login", json{{"name", a.name}, {"password", kPassword}}).status,
            429);
  EXPECT_EQ(one.post("/api/login", json{{"name", a.name}, {"password", kPassword}}).status, 200);

  // nginx's request id, not one the client sent, names the request in both logs.
  Connection traced(port, "127.0.0.2");
  std::string text = request_text("/api/info", "{}");
  text.insert(text.find("\r\n") + 2, "X-Request-Id: chosen-by-the-client\r\n");
  traced.send(text);
  std::string request_id = traced.receive().header("x-request-id");
  EXPECT_EQ(request_id.size(), 32u) << request_id;
  // The health and metrics listener is not behind nginx, and the service's own listener has
  // none of its paths.
  for (const char* path : {"/metrics", "/healthz", "/readyz", "/api/../metrics"}) {
    Connection c(port, "127.0.0.2");
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.receive().status, 404) << path;
    EXPECT_EQ(one.post(path, json::object()).status, 404) << path;
  }
  ASSERT_EQ(service.stop(SIGTERM), 0);
  EXPECT_NE(read_text(dir + "/access.log").find(request_id + "\n"), std::string::npos);
  EXPECT_NE(service.log().find(" id=" + request_id + "\n"), std::string::npos) << service.log();
  EXPECT_EQ(service.log().find("chosen-by-the-client"), std::string::npos);
}
