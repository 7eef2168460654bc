// The calls of the cloud service, independent of the network: a request in, a status and a JSON
// body out. Safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.hpp"

namespace lanjian::cloud {

struct ApiRequest {
  std::string path;           // e.g. "/api/sync", without query
  std::string authorization;  // the Authorization header, or empty
  std::string body;
  std::string client;  // the peer's address, for rate limiting
};

struct ApiReply {
  int status = 200;
  std::string body;     // a JSON object
  std::string failure;  // with a 500: what failed, for the log (never sent)
};

// What the calls did so far, for the metrics.
struct ServiceStats {
  std::uint64_t syncs = 0;             // syncs merged and answered
  std::uint64_t sign_in_failures = 0;  // sign-ins refused for a wrong name or password
  std::uint64_t store_errors = 0;      // calls failed by the store
  // Events each throttle refused, by its kind ("failure", "register", "message", ...).
  std::vector<std::pair<std::string, std::uint64_t>> throttle_refusals;
};

// An account name: 3 to 32 characters of A-Z, a-z, 0-9, "_", "." and "-".
bool valid_name(std::string_view name);

// The paths of the service, from its route table; anything else answers 404.
bool is_api_path(const std::string& path);
std::vector<std::string> api_paths();

class Service {
 public:
  // `admin_name`: the account named by --admin (may be empty: no administrator).
  Service(Store& store, std::string admin_name);
  ~Service();
  ApiReply handle(const ApiRequest& request);
  // True for the calls that hash a password.
  bool hashes_passwords(const std::string& path) const;
  ServiceStats stats() const;
  Store& store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanjian::cloud
