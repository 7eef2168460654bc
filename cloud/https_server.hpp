// The HTTPS front of the service: TLS, HTTP/1.1 keep-alive, one log line per request.
#pragma once

#include <string>

#include "limits.hpp"
#include "service.hpp"

namespace lanjian::cloud {

struct ListenOptions {
  std::string address;      // numeric IPv4 or IPv6 address
  unsigned short port = 0;  // 0: any free port
  std::string cert_file;
  std::string key_file;
  // Open connections at the most; past it the one idle longest is closed for a new one.
  std::size_t max_connections = 0;
  // Threads that run the calls (each holds one database connection while it does).
  int workers = limits::kWorkerThreads;
  // The address of a load balancer in front: a request from it counts as coming from the last
  // address of its X-Forwarded-For header (the one the balancer added). Empty: none is trusted.
  std::string trusted_proxy;
  // The health and metrics listener (plain HTTP): a numeric address and a port (0: any free one).
  std::string admin_address = "127.0.0.1";
  unsigned short admin_port = 0;
};

// Serves until SIGTERM or SIGINT, then finishes the requests in flight and returns 0. Prints
// "listening on https://ADDR:PORT" and then "admin on http://ADDR:PORT" (the health and metrics
// listener) on stdout once both accept connections. A start-up failure prints one line on
// stderr and returns 2.
int run_https(const ListenOptions& options, Service& service);

}  // namespace lanjian::cloud
