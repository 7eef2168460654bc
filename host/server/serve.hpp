// The loopback server's entry point: binds the listener, draws the access prefix and serves the
// web content set, the clip endpoint and the relay on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "limits.hpp"

namespace lanjian::server {

struct ServeOptions {
  std::uint16_t port = kDefaultPort;  // 0 picks a free port (tests, benchmarks)
  std::string cloud_origin;           // empty: the build-time LANJIAN_CLOUD_ORIGIN
  std::string ai_url;                 // empty: the build-time LANJIAN_AI_URL
  // The forwarding client's limit on one exchange (tests shorten it).
  std::chrono::milliseconds forward_timeout = kForwardTimeout;
};

struct ServeResult {
  std::string start_address;  // "http://127.0.0.1:PORT/<40 hex digits>/" on success
  std::error_code error;      // set when the listener could not be bound
  explicit operator bool() const { return !error; }
};

class ContentSet;

// Starts serving in the background and returns at once. The server lives until the process ends.
// Serves the web content set compiled into the executable (library lanjian_server).
ServeResult serve(const ServeOptions& options = {});

// The same over another content set, e.g. a small test fixture (library lanjian_server_core,
// which does not carry the compiled-in set).
ServeResult serve(const ServeOptions& options, std::shared_ptr<const ContentSet> content);

}  // namespace lanjian::server
