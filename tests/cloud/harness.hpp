// Runs the real lanjian-cloud on an ephemeral port over a temporary store and talks to it over
// TLS, trusting a certificate made for the run.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lanjian::cloud::test {

using nlohmann::json;

// A temporary folder for the run (certificate, SQLite files, logs), deleted at exit.
const std::string& work_dir();

// "sqlite" or "postgresql", from the environment the test runs in.
std::string store_kind();
// A new, empty store for one service (a file, or a new PostgreSQL database).
std::string fresh_store_url();
// Every value held by the store, as text (the raw file bytes for SQLite).
std::string store_contents(const std::string& url);
// Runs one statement on the store behind the service's back; answers the first column of each
// row, one line each.
std::string store_query(const std::string& url, const std::string& sql);

// Today's date key in a named time zone.
std::string date_in(const std::string& zone);

struct Reply {
  int status = 0;
  json body;
  std::map<std::string, std::string> headers;  // by lower-case name
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  std::string error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }
};

class Process {
 public:
  // Starts the service; `extra` are options after the required ones. Fails the test when the
  // service does not print its address.
  Process(const std::string& store_url, const std::vector<std::string>& extra);
  ~Process();
  Process(const Process&) = delete;
  int port() const { return port_; }
  int admin_port() const { return admin_port_; }
  int pid() const { return pid_; }
  // Sends the signal and waits; answers the exit status (or 128 + signal).
  int stop(int signal);
  // The two halves of stop(), for work done while the service is stopping.
  void signal(int sig) const;
  int wait();
  std::string log() const;  // standard error so far

 private:
  int pid_ = -1;
  int port_ = 0;
  int admin_port_ = 0;
  std::string log_file_;
};

// Runs lanjian-cloud with these arguments to its end; answers the exit status and stderr.
int run_to_end(const std::vector<std::string>& args, std::string& err);

const std::string& cert_file();
const std::string& key_file();

// The text of a POST of `body` as the desktop program sends it.
std::string request_text(const std::string& path, const std::string& body,
                         const std::string& token = "");

struct ReceiveTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One TLS connection to the service, for requests sent in pieces.
class Connection {
 public:
  // `source`: the local address to connect from (any 127.x.y.z reaches the service), so that a
  // test can be several clients; empty: the system's choice.
  explicit Connection(int port, const std::string& source = "");
  ~Connection();
  void send(const std::string& bytes);
  // Reads one answer; throws ReceiveTimeout when none came within `limit`, and another exception
  // when the connection ends first. A test that tells a close by one of the service's deadlines
  // from a close by another passes a limit between the two.
  Reply receive(std::chrono::seconds limit = std::chrono::seconds(120));
  // Sends a request and reads its answer, on this kept-alive connection.
  Reply post(const std::string& path, const json& body, const std::string& token = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the service closes the connection, unanswered, within `limit` (an answer, or nothing
// at all within the limit, is false).
bool ends_unanswered(Connection& c, std::chrono::seconds limit = std::chrono::seconds(30));

// One plain HTTP request to the health and metrics listener on 127.0.0.1:`port`.
struct PlainReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // by lower-case name
};
PlainReply admin_request(int port, const std::string& method, const std::string& target);

class Client {
 public:
  explicit Client(int port, std::string source = "") : port_(port), source_(std::move(source)) {}
  Reply post(const std::string& path, const std::string& body, const std::string& token = "") const;
  Reply post(const std::string& path, const json& body, const std::string& token = "") const {
    return post(path, body.dump(), token);
  }

 private:
  int port_;
  std::string source_;
};

}  // namespace lanjian::cloud::test
