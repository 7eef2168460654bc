/*
 * Counts and times requests in a Prometheus registry and renders everything as text for a scrape.
 * The constructor creates the latency histograms and refusal counters up front, so recording only
 * looks them up; counters by status appear on first use, under the mutex. A scrape takes a
 * snapshot of the registry and appends families built on the spot from the atomics, the service's
 * statistics and the connection pool. The raw pointers held here lead into objects the registry
 * owns, so they are valid only as long as it lives.
 */
#include "metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <vector>

namespace lanjian::cloud {
namespace {

namespace pm = prometheus;

// Latency buckets in seconds: a sync or a chat page takes milliseconds, a call that hashes a
// password some 170 ms (more while others wait for the hashing threads).
const pm::Histogram::BucketBoundaries kLatencyBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

pm::MetricFamily family(const char* name, const char* help, pm::MetricType type) {
  pm::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// The family's type decides which field is filled, and the serializer reads the field of that same
// type, so the type must be set before samples are added. Whatever is not a counter is stored as a
// gauge.
void add(pm::MetricFamily& f, double value, std::vector<pm::ClientMetric::Label> labels = {}) {
  pm::ClientMetric m;
  m.label = std::move(labels);
  if (f.type == pm::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

pm::MetricFamily single(const char* name, const char* help, pm::MetricType type, double value) {
  auto f = family(name, help, type);
  add(f, value);
  return f;
}

}  // namespace

std::string route_label(std::string_view path) {
  std::string p(path);
  return is_api_path(p) ? p : "other";
}

Metrics::Metrics() : registry_(std::make_shared<pm::Registry>()) {
  // Register returns a reference to a family the registry keeps, which is why its address can be
  // stored.
  requests_ = &pm::BuildCounter()
                   .Name("lanjian_http_requests_total")
                   .Help("Requests answered, by route and status")
                   .Register(*registry_);
  refusals_ = &pm::BuildCounter()
                   .Name("lanjian_door_refusals_total")
                   .Help(
                       "Calls refused before they ran: the hashing queue full, the sign-in "
                       "budget spent, or one forwarded address with too many requests")
                   .Register(*registry_);
  auto& latency = pm::BuildHistogram()
                      .Name("lanjian_http_request_duration_seconds")
                      .Help("Time from a request's complete head to its answer written, by route")
                      .Register(*registry_);
  auto routes = api_paths();
  // The fallback label gets a histogram too, so latency_.at("other") in request finds one.
  routes.push_back("other");
  // The map is filled only here; request can therefore read it without the lock.
  for (const auto& r : routes) latency_[r] = &latency.Add({{"route", r}}, kLatencyBuckets);
  // These strings are the whole set refused accepts: at() throws std::out_of_range for another
  // one, so a new reason must be added here first.
  for (const char* why : {"hash-queue", "sign-in-budget", "forwarded-address"})
    refused_[why] = &refusals_->Add({{"reason", why}});
}

Metrics::~Metrics() = default;

// An unknown route is timed under "other", but the status counter takes the label as given.
// Callers pass the result of route_label to keep the number of series bounded.
void Metrics::request(const std::string& route, int status, double seconds) {
  auto h = latency_.find(route);
  (h == latency_.end() ? latency_.at("other") : h->second)->Observe(seconds);
  pm::Counter* c;
  {
    // The lock covers finding or creating the counter. The increment can follow outside it, since
    // the counter is atomic and no entry is ever removed from the map.
    std::lock_guard lock(m_);
    // A new pair starts as a null pointer: the first 429 on a route creates its counter, the
    // second finds it.
    auto& slot = by_status_[{route, status}];
    if (!slot) slot = &requests_->Add({{"route", route}, {"status", std::to_string(status)}});
    c = slot;
  }
  c->Increment();
}

void Metrics::refused(const char* why) { refused_.at(why)->Increment(); }

std::string Metrics::text(Service& service) const {
  // Collect returns copies, so the families appended below exist for this scrape alone and are
  // never registered.
  auto families = registry_->Collect();
  using T = pm::MetricType;
  families.push_back(single("lanjian_open_connections",
                            "Connections of the HTTPS listener open now", T::Gauge,
                            static_cast<double>(open_.load())));
  families.push_back(single("lanjian_connections_accepted_total",
                            "Connections the HTTPS listener accepted", T::Counter,
                            static_cast<double>(accepted_.load())));
  families.push_back(single("lanjian_connections_shed_total",
                            "Idle connections closed to make room for new ones", T::Counter,
                            static_cast<double>(shed_.load())));

  // One snapshot serves the sync, sign-in, throttle and store error figures below.
  ServiceStats s = service.stats();
  families.push_back(single("lanjian_syncs_total", "Syncs merged and answered", T::Counter,
                            static_cast<double>(s.syncs)));
  families.push_back(single("lanjian_sign_in_failures_total",
                            "Sign-ins refused for a wrong name or password", T::Counter,
                            static_cast<double>(s.sign_in_failures)));
  // All throttles share one family, with one labelled sample each, because the text format groups
  // the samples of a name under a single header.
  auto throttles = family("lanjian_throttle_refusals_total",
                          "Calls a throttle refused (429), by throttle", T::Counter);
  for (const auto& [kind, n] : s.throttle_refusals)
    add(throttles, static_cast<double>(n), {{"throttle", kind}});
  families.push_back(std::move(throttles));

  PoolStats p = service.store().pool_stats();
  auto pool = family("lanjian_store_connections", "The store's connections, by state", T::Gauge);
  add(pool, static_cast<double>(p.in_use), {{"state", "in_use"}});
  // Idle is derived: 8 connections with 3 in use give 5. Both samples come from the same snapshot,
  // so they add up to the pool's size.
  add(pool, static_cast<double>(p.connections - p.in_use), {{"state", "idle"}});
  families.push_back(std::move(pool));
  families.push_back(single("lanjian_store_waiting_calls",
                            "Calls waiting for a connection of the store", T::Gauge,
                            static_cast<double>(p.waiting)));
  // Adds two sources: 2 errors from calls and 1 failed readiness check give 3.
  families.push_back(single("lanjian_store_errors_total",
                            "Calls and readiness checks the store failed", T::Counter,
                            static_cast<double>(s.store_errors + probe_failures_.load())));
  auto info = family("lanjian_build_info", "The version of the service", T::Gauge);
  // The value is a constant 1; the information is in the label.
  add(info, 1, {{"version", LANJIAN_CLOUD_VERSION}});
  families.push_back(std::move(info));
  return pm::TextSerializer().Serialize(families);
}

}  // namespace lanjian::cloud
