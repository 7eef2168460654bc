#include <utility>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace lanjian::cloud::test {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const std::string& workDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/lanjian-cloud-test.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string d = tmpl;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout " + d + "/key.pem -out " + d + "/cert.pem -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // Runs after the statics are gone, so it keeps its own copy of the path.
    static char path[sizeof tmpl];
    std::memcpy(path, tmpl, sizeof tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
    return d;
  }();
  return dir;
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pgSocketDir() {
  std::string file = env("LANJIAN_TEST_PG_FILE");
  std::string dir = readFile(file);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  return dir;
}

std::string pgUrl(const std::string& db) {
  return "postgresql:///" + db + "?host=" + pgSocketDir() + "&user=lanjian";
}

struct PgFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};

std::unique_ptr<PGconn, PgFree> pgConnect(const std::string& url) {
  std::unique_ptr<PGconn, PgFree> c(PQconnectdb(url.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("test database: ") + PQerrorMessage(c.get()));
  return c;
}

std::string pgValue(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) out += std::string(PQgetvalue(r, i, 0)) + "\n";
  } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error("test database: " + why);
  }
  PQclear(r);
  return out;
}

std::string binary() {
  std::string b = env("LANJIAN_CLOUD_BIN");
  if (b.empty()) throw std::runtime_error("LANJIAN_CLOUD_BIN is not set");
  return b;
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

std::string storeKind() {
  std::string k = env("LANJIAN_TEST_STORE");
  return k.empty() ? "sqlite" : k;
}

std::string freshStoreUrl() {
  static std::atomic<int> counter{0};
  int n = ++counter;
  if (storeKind() == "postgresql") {
    std::string db = "lj_" + std::to_string(getpid()) + "_" + std::to_string(n);
    auto c = pgConnect(pgUrl("postgres"));
    pgValue(c.get(), "CREATE DATABASE " + db);
    return pgUrl(db);
  }
  return "sqlite:" + workDir() + "/store-" + std::to_string(n) + ".db";
}

std::string storeContents(const std::string& url) {
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    return readFile(path) + readFile(path + "-wal");
  }
  auto c = pgConnect(url);
  std::string out;
  for (std::string table : {"users", "tokens", "days", "positions", "friends", "messages"})
    out += pgValue(c.get(), "SELECT t::text FROM " + table + " t");
  return out;
}

std::string dateIn(const std::string& zone) {
  std::string old = env("TZ");
  bool had = std::getenv("TZ") != nullptr;
  setenv("TZ", zone.c_str(), 1);
  tzset();
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  if (had) setenv("TZ", old.c_str(), 1); else unsetenv("TZ");
  tzset();
  return buf;
}

const std::string& certFile() {
  static const std::string f = workDir() + "/cert.pem";
  return f;
}
const std::string& keyFile() {
  static const std::string f = workDir() + "/key.pem";
  return f;
}

Process::Process(const std::string& storeUrl, const std::vector<std::string>& extra) {
  static std::atomic<int> counter{0};
  logFile_ = workDir() + "/log-" + std::to_string(++counter) + ".txt";
  std::vector<std::string> args = {binary(), "--listen", "127.0.0.1:0", "--tls-cert", certFile(),
                                   "--tls-key", keyFile(), "--db", storeUrl};
  args.insert(args.end(), extra.begin(), extra.end());
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    FILE* err = std::fopen(logFile_.c_str(), "w");
    if (err) dup2(fileno(err), STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    auto argv = argvOf(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const std::string prefix = "listening on https://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "the service did not start: '" << line << "' " << log();
    return;
  }
  port_ = std::stoi(line.substr(prefix.size()));
}

Process::~Process() {
  if (pid_ > 0) stop(SIGKILL);
}

int Process::stop(int sig) {
  signal(sig);
  return wait();
}

void Process::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Process::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Process::log() const { return readFile(logFile_); }

int runToEnd(const std::vector<std::string>& given, std::string& err) {
  std::string errFile = workDir() + "/run-" + std::to_string(getpid()) + ".txt";
  std::vector<std::string> args = given;
  args.insert(args.begin(), binary());
  pid_t pid = fork();
  if (pid == 0) {
    FILE* e = std::fopen(errFile.c_str(), "w");
    if (e) dup2(fileno(e), STDERR_FILENO);
    auto argv = argvOf(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  err = readFile(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string requestText(const std::string& path, const std::string& body,
                        const std::string& token) {
  std::string text = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

struct Connection::Impl {
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream{io, tls};
  beast::flat_buffer buffer;
};

Connection::Connection(int port) : impl_(std::make_unique<Impl>()) {
  impl_->tls.load_verify_file(certFile());
  impl_->tls.set_verify_mode(ssl::verify_peer);
  beast::get_lowest_layer(impl_->stream).connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  impl_->stream.handshake(ssl::stream_base::client);
}

Connection::~Connection() {
  beast::error_code ignored;
  impl_->stream.shutdown(ignored);
}

void Connection::send(const std::string& bytes) {
  net::write(impl_->stream, net::buffer(bytes));
}

Reply Connection::receive() {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(impl_->stream, impl_->buffer, parser);
  Reply r;
  r.status = parser.get().result_int();
  r.body = json::parse(parser.get().body(), nullptr, false);
  return r;
}

Reply Client::post(const std::string& path, const std::string& body,
                   const std::string& token) const {
  Connection c(port_);
  c.send(requestText(path, body, token));
  return c.receive();
}

}  // namespace lanjian::cloud::test
