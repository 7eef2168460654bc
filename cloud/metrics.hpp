// The service's metrics in the Prometheus text format, served by the admin listener at /metrics:
// requests by route and status with their latencies, connections, refusals at the door, and at
// each scrape what the calls and the store report (syncs, failed sign-ins, throttles, the pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service.hpp"
#include "store.hpp"

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace lanjian::cloud {

// The route label of a request path: the path itself when the route table has it, else
// "other", so that the label takes a bounded set of values whatever clients send.
std::string route_label(std::string_view path);

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // An answered request: its route label, status, and time from its complete head to the
  // answer written.
  void request(const std::string& route, int status, double seconds);
  // A call refused at the door without running, by why: "hash-queue" (the password-hashing
  // queue is full), "sign-in-budget" (too many addresses failed to sign in), "forwarded-address"
  // (one address behind the trusted proxy has too many requests in progress).
  void refused(const char* why);
  void connection_opened() { ++accepted_, ++open_; }
  void connection_closed() { --open_; }
  void connection_shed() { ++shed_; }
  // A readiness check the store failed.
  void probe_failed() { ++probe_failures_; }

  // The text of a scrape, with what `service` and its store report now.
  std::string text(Service& service) const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* refusals_;
  // One histogram per route label, made at start; counters per (route, status) as they come.
  std::map<std::string, prometheus::Histogram*> latency_;
  mutable std::mutex m_;
  std::map<std::pair<std::string, int>, prometheus::Counter*> by_status_;
  std::map<std::string, prometheus::Counter*> refused_;
  std::atomic<std::uint64_t> accepted_{0}, shed_{0}, probe_failures_{0};
  std::atomic<std::int64_t> open_{0};
};

}  // namespace lanjian::cloud
