/*
 * Runs the service under test as a child process and talks to it over TLS, plain HTTP and direct
 * database access. Files live under one temporary directory, created on first use together with a
 * self-signed certificate that both the service and the TLS client load. A test takes a store URL,
 * starts a process on it, then connects to the port the process reported. Requests are built as
 * raw text, so a test can send bytes that are not well formed, and replies come back parsed. Store
 * helpers choose SQLite or PostgreSQL by URL prefix or environment, and give both the same output
 * form.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <utility>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "clock.hpp"
#include "harness.hpp"
#include "launch.hpp"

namespace lanjian::cloud::test {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;

// Unset and empty variables both come back as "", so a caller that must tell them apart has to ask
// getenv itself, as date_in does.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The lambda runs once, on the first call, and later calls return the same path. Failure aborts,
// since nothing else here can work without the directory and its certificate.
const std::string& work_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/lanjian-cloud-test.XXXXXX";
    // mkdtemp overwrites the X characters in place, so tmpl holds the real path only after this
    // call.
    if (!mkdtemp(tmpl)) std::abort();
    std::string d = tmpl;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout " +
        d + "/key.pem -out " + d +
        "/cert.pem -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // Runs after the statics are gone, so it keeps its own copy of the path.
    static char path[sizeof tmpl];
    // sizeof tmpl counts the terminating null, so the copy is a complete C string.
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

// Returns "" for a file that cannot be opened, which store_contents relies on when there is no
// -wal file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pg_socket_dir() {
  std::string file = env("LANJIAN_TEST_PG_FILE");
  std::string dir = read_file(file);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  return dir;
}

std::string pg_url(const std::string& db) {
  return "postgresql:///" + db + "?host=" + pg_socket_dir() + "&user=lanjian";
}

struct PgFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};

std::unique_ptr<PGconn, PgFree> pg_connect(const std::string& url) {
  // Owned before the status check because libpq wants PQfinish even after a failed connect; the
  // throw below then frees it.
  std::unique_ptr<PGconn, PgFree> c(PQconnectdb(url.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("test database: ") + PQerrorMessage(c.get()));
  return c;
}

// Returns the first column of each row, each followed by a newline: rows 1 and 2 give "1\n2\n". A
// statement without rows gives "", and an error throws.
std::string pg_value(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) out += std::string(PQgetvalue(r, i, 0)) + "\n";
  } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    // Copied first, because PQclear frees the text the message points to.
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

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// execv needs the closing null pointer.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

std::string store_kind() {
  std::string k = env("LANJIAN_TEST_STORE");
  return k.empty() ? "sqlite" : k;
}

// Each call yields a new store. For PostgreSQL, process 4242 on its third call creates lj_4242_3;
// the pid keeps apart test processes that share a server. SQLite names need only the counter,
// since work_dir is unique to the process.
std::string fresh_store_url() {
  static std::atomic<int> counter{0};
  int n = ++counter;
  if (store_kind() == "postgresql") {
    std::string db = "lj_" + std::to_string(getpid()) + "_" + std::to_string(n);
    // CREATE DATABASE needs a session on a database that already exists.
    auto c = pg_connect(pg_url("postgres"));
    pg_value(c.get(), "CREATE DATABASE " + db);
    return pg_url(db);
  }
  return "sqlite:" + work_dir() + "/store-" + std::to_string(n) + ".db";
}

std::string store_contents(const std::string& url) {
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    // In write-ahead mode, recent commits may still be only in the -wal file, so a search of the
    // main file alone could miss them.
    return read_file(path) + read_file(path + "-wal");
  }
  auto c = pg_connect(url);
  std::string out;
  for (std::string table : {"users", "tokens", "days", "positions", "friends", "messages"})
    out += pg_value(c.get(), "SELECT t::text FROM " + table + " t");
  return out;
}

std::string store_query(const std::string& url, const std::string& sql) {
  // The temporary connection lives until the full expression ends, so it stays open while pg_value
  // runs.
  if (url.rfind("sqlite:", 0) != 0) return pg_value(pg_connect(url).get(), sql);
  sqlite3* db = nullptr;
  if (sqlite3_open(url.substr(7).c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    throw std::runtime_error("test database: cannot open " + url);
  }
  // Waits up to 10 seconds for a lock held by another connection, such as the running service,
  // instead of failing at once.
  sqlite3_busy_timeout(db, 10'000);
  std::string out;
  char* err = nullptr;
  int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int, char** values, char**) {
        *static_cast<std::string*>(o) += std::string(values[0] ? values[0] : "") + "\n";
        return 0;
      },
      &out, &err);
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("test database: " + why);
  return out;
}

// Changes TZ for the whole process while today_key runs, then restores it, so nothing else should
// read local time meanwhile. The old value is copied because setenv may invalidate the pointer
// from getenv, and had keeps an unset TZ from coming back as an empty one.
std::string date_in(const std::string& zone) {
  std::string old = env("TZ");
  bool had = std::getenv("TZ") != nullptr;
  setenv("TZ", zone.c_str(), 1);
  tzset();
  std::string today = today_key();
  if (had)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return today;
}

const std::string& cert_file() {
  static const std::string f = work_dir() + "/cert.pem";
  return f;
}
const std::string& key_file() {
  static const std::string f = work_dir() + "/key.pem";
  return f;
}

// Port 0 lets the system pick a free port, which start_cloud reports back. A failed start records
// a test failure rather than throwing, so the object still exists and its destructor can reap the
// child.
Process::Process(const std::string& store_url, const std::vector<std::string>& extra) {
  static std::atomic<int> counter{0};
  log_file_ = work_dir() + "/log-" + std::to_string(++counter) + ".txt";
  std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--tls-cert", cert_file(),
                                   "--tls-key", key_file(),    "--db",       store_url};
  args.insert(args.end(), extra.begin(), extra.end());
  auto started = start_cloud(binary(), args, log_file_);
  pid_ = started.pid;
  if (started.port == 0) {
    ADD_FAILURE() << "the service did not start: '" << started.line << "' " << log();
    return;
  }
  port_ = started.port;
  admin_port_ = started.admin_port;
  if (admin_port_ == 0) ADD_FAILURE() << "the service named no admin listener";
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

// Returns the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137.
// Clearing pid_ makes a second call return -1 and keeps signal from reaching a process that later
// reuses the number.
int Process::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Process::log() const { return read_file(log_file_); }

// Runs the binary with the given arguments, blocks until it ends and fills err with its standard
// error. The file is named by pid alone, so each call overwrites the last one's output.
int run_to_end(const std::vector<std::string>& given, std::string& err) {
  std::string err_file = work_dir() + "/run-" + std::to_string(getpid()) + ".txt";
  std::vector<std::string> args = given;
  args.insert(args.begin(), binary());
  pid_t pid = fork();
  if (pid == 0) {
    FILE* e = std::fopen(err_file.c_str(), "w");
    if (e) dup2(fileno(e), STDERR_FILENO);
    auto argv = argv_of(args);
    execv(argv[0], argv.data());
    // Reached only if execv fails. A plain exit would run the inherited atexit handler and delete
    // the parent's work directory.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  err = read_file(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string request_text(const std::string& path, const std::string& body,
                         const std::string& token) {
  std::string text = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  // The length counts bytes, and a blank line ends the headers: body "{}" gives Content-Length: 2.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

namespace {

// One client context for every connection: making one costs OpenSSL milliseconds.
ssl::context& client_tls() {
  static ssl::context tls = [] {
    ssl::context t(ssl::context::tls_client);
    // The certificate is self-signed, so it serves as its own trust root; without it the handshake
    // would fail verification.
    t.load_verify_file(cert_file());
    t.set_verify_mode(ssl::verify_peer);
    return t;
  }();
  return tls;
}

}  // namespace

// io must be declared before stream, which is built on it and must be destroyed first. The buffer
// lasts as long as the connection because a read may take in bytes of the next response.
struct Connection::Impl {
  net::io_context io;
  beast::ssl_stream<beast::tcp_stream> stream{io, client_tls()};
  beast::flat_buffer buffer;
};

Connection::Connection(int port, const std::string& source) : impl_(std::make_unique<Impl>()) {
  if (!source.empty()) {
    auto& socket = beast::get_lowest_layer(impl_->stream).socket();
    socket.open(net::ip::tcp::v4());
    // Binding before connecting fixes the client address the service sees; port 0 leaves the port
    // to the system.
    socket.bind(net::ip::tcp::endpoint(net::ip::make_address(source), 0));
  }
  beast::get_lowest_layer(impl_->stream)
      .connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port)));
  beast::get_lowest_layer(impl_->stream).socket().set_option(net::ip::tcp::no_delay(true));
  impl_->stream.handshake(ssl::stream_base::client);
}

Connection::~Connection() {
  beast::error_code ignored;
  // The peer may already be gone, and a destructor must not throw, so the error is dropped.
  impl_->stream.shutdown(ignored);
}

void Connection::send(const std::string& bytes) { net::write(impl_->stream, net::buffer(bytes)); }

Reply Connection::receive(std::chrono::seconds limit) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // Read asynchronously only for the deadline, which the stream keeps for asynchronous reads.
  beast::get_lowest_layer(impl_->stream).expires_after(limit);
  beast::error_code ec;
  http::async_read(impl_->stream, impl_->buffer, parser,
                   [&](beast::error_code e, std::size_t) { ec = e; });
  // After a run finishes, the context stays stopped; without restart a second receive would return
  // from run at once, having read nothing.
  impl_->io.restart();
  impl_->io.run();
  if (ec == beast::error::timeout) throw ReceiveTimeout("no answer came");
  if (ec) throw beast::system_error(ec);
  Reply r;
  r.status = parser.get().result_int();
  // With exceptions turned off, a body that is not JSON becomes a discarded value, so status and
  // headers can still be checked.
  r.body = json::parse(parser.get().body(), nullptr, false);
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lowered so lookups need one spelling; if a header repeats, the last value wins.
    r.headers[name] = std::string(field.value());
  }
  return r;
}

Reply Connection::post(const std::string& path, const json& body, const std::string& token) {
  send(request_text(path, body.dump(), token));
  return receive();
}

// True only when receive fails for a reason other than the deadline, such as the service closing
// the connection. A timeout means the connection was still open, so it counts as false, like an
// answer.
bool ends_unanswered(Connection& c, std::chrono::seconds limit) {
  try {
    c.receive(limit);
    return false;
  } catch (const ReceiveTimeout&) {
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

PlainReply admin_request(int port, const std::string& method, const std::string& target) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(port)));
  http::request<http::empty_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  // A HEAD response may state a Content-Length but carries no body; without skip the read would
  // wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  PlainReply r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  return r;
}

// Opens a new connection per call, handshake included, and sends body as given, so it need not be
// valid JSON.
Reply Client::post(const std::string& path, const std::string& body,
                   const std::string& token) const {
  Connection c(port_, source_);
  c.send(request_text(path, body, token));
  return c.receive();
}

}  // namespace lanjian::cloud::test
