// Runs the real lanjian-cloud on an ephemeral port over a temporary store and talks to it over
// TLS, trusting a certificate made for the run.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace lanjian::cloud::test {

using nlohmann::json;

// "sqlite" or "postgresql", from the environment the test runs in.
std::string storeKind();
// A new, empty store for one service (a file, or a new PostgreSQL database).
std::string freshStoreUrl();
// Every value held by the store, as text (the raw file bytes for SQLite).
std::string storeContents(const std::string& url);

// Today's date key in a named time zone.
std::string dateIn(const std::string& zone);

struct Reply {
  int status = 0;
  json body;
  std::string error() const { return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""; }
};

class Process {
 public:
  // Starts the service; `extra` are options after the required ones. Fails the test when the
  // service does not print its address.
  Process(const std::string& storeUrl, const std::vector<std::string>& extra);
  ~Process();
  Process(const Process&) = delete;
  int port() const { return port_; }
  // Sends the signal and waits; answers the exit status (or 128 + signal).
  int stop(int signal);
  std::string log() const;  // standard error so far

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string logFile_;
};

// Runs lanjian-cloud with these arguments to its end; answers the exit status and stderr.
int runToEnd(const std::vector<std::string>& args, std::string& err);

const std::string& certFile();
const std::string& keyFile();

class Client {
 public:
  explicit Client(int port) : port_(port) {}
  Reply post(const std::string& path, const std::string& body, const std::string& token = "") const;
  Reply post(const std::string& path, const json& body, const std::string& token = "") const {
    return post(path, body.dump(), token);
  }

 private:
  int port_;
};

}  // namespace lanjian::cloud::test
