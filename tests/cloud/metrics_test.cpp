// The health and metrics listener of the real service: what it answers and what it does not, and
// the metrics scraped during a run of syncs, every scrape read by the Prometheus client's parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "harness.hpp"

namespace lanjian::cloud::test {
namespace {

const std::string kPassword = "correct horse 1";

// The samples of one scrape by series ("name{label="value",...}", labels in name order), and
// every label value seen.
struct Scrape {
  std::map<std::string, double> series;
  std::vector<std::string> label_values;
  double operator[](const std::string& key) const {
    auto it = series.find(key);
    return it == series.end() ? -1 : it->second;
  }
  double sum_of(const std::string& name) const {
    double total = 0;
    for (const auto& [key, value] : series)
      if (key == name || key.rfind(name + "{", 0) == 0) total += value;
    return total;
  }
};

std::string run_parser(const std::string& text, int& status) {
  static std::atomic<int> n{0};
  std::string file = work_dir() + "/scrape-" + std::to_string(++n) + ".txt";
  std::ofstream(file) << text;
  std::string cmd = std::string(LANJIAN_PYTHON) + " " + LANJIAN_METRICS_PARSER + " < " + file;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t got; p && (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  status = p ? pclose(p) : -1;
  return out;
}

// GET /metrics, read by the real parser; fails the test when the text does not parse.
Scrape scrape(int admin_port) {
  auto r = admin_request(admin_port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
  int status = 0;
  std::string lines = run_parser(r.body, status);
  EXPECT_EQ(status, 0) << "the parser refused the scrape:\n" << r.body;
  Scrape s;
  std::size_t start = 0;
  for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    json sample = json::parse(lines.substr(start, end - start));
    std::string key = sample["name"];
    if (!sample["labels"].empty()) {
      key += "{";
      bool first = true;
      for (auto& [name, value] : sample["labels"].items()) {
        key += (first ? "" : ",") + name + "=\"" + value.get<std::string>() + "\"";
        first = false;
        s.label_values.push_back(value);
      }
      key += "}";
    }
    if (sample["value"].is_number()) s.series[key] = sample["value"];
  }
  return s;
}

std::string unique_name(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "." + std::to_string(getpid() % 100000) + "." + std::to_string(++n);
}

TEST(AdminListener, AnswersHealthAndMetricsAndNothingOfTheApi) {
  Process service(fresh_store_url(), {});
  ASSERT_GT(service.admin_port(), 0);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the start of the body; nullptr: not checked
  } cases[] = {
      {"GET", "/healthz", 200, "ok"},      {"GET", "/readyz", 200, "ready"},
      {"HEAD", "/metrics", 200, nullptr},  {"GET", "/metrics?x=1", 200, "# HELP"},
      {"POST", "/metrics", 405, nullptr},  {"GET", "/api/info", 404, nullptr},
      {"POST", "/api/info", 404, nullptr}, {"POST", "/api/login", 404, nullptr},
      {"GET", "/", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = admin_request(service.admin_port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.target << ": " << r.body;
  }
  // And the page's listener has none of them.
  Client api(service.port());
  for (const char* path : {"/metrics", "/healthz", "/readyz"})
    EXPECT_EQ(api.post(path, json::object()).status, 404) << path;
}

TEST(AdminListener, CountersMoveDuringASyncRun) {
  Process service(fresh_store_url(), {});
  ASSERT_GT(service.admin_port(), 0);
  Client c(service.port());
  auto reg =
      c.post("/api/register", json{{"name", unique_name("metered")}, {"password", kPassword}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token = reg.body["token"];
  const Scrape before = scrape(service.admin_port());

  // One learner syncs on a kept-alive connection while the metrics are scraped again and again.
  constexpr int kSyncs = 25;
  Connection learner(service.port());
  ASSERT_EQ(learner.post("/api/info", json::object()).status, 200);
  std::atomic<bool> done{false};
  std::thread syncing([&] {
    for (int i = 0; i < kSyncs; ++i) {
      json days = {{"2026-03-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1),
                    {std::to_string(i) + "-1"}}};
      EXPECT_EQ(learner.post("/api/sync", json{{"days", days}}, token).status, 200) << i;
    }
    done = true;
  });
  double last = before["lanjian_syncs_total"];
  int scrapes = 0;
  while (!done || scrapes == 0) {
    Scrape during = scrape(service.admin_port());
    ++scrapes;
    double syncs = during["lanjian_syncs_total"];
    EXPECT_GE(syncs, last);
    EXPECT_LE(syncs, before["lanjian_syncs_total"] + kSyncs);
    EXPECT_GE(during["lanjian_open_connections"], 1);  // the learner's, at least
    last = syncs;
  }
  syncing.join();

  // Five wrong passwords for one name from one address, then its throttle refuses the sixth; a
  // path the service does not have counts under "other", never under its own text.
  const std::string guessed = unique_name("guessed");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.post("/api/login", json{{"name", guessed}, {"password", "wrong wrong 1"}}).status,
              401);
  EXPECT_EQ(c.post("/api/login", json{{"name", guessed}, {"password", "wrong wrong 1"}}).status,
            429);
  EXPECT_EQ(c.post("/api/nothing-here?secret=1", json::object()).status, 404);

  const Scrape after = scrape(service.admin_port());
  auto moved = [&](const std::string& key) { return after[key] - std::max(0.0, before[key]); };
  struct Expected {
    std::string series;
    double delta;
  } expected[] = {
      {"lanjian_syncs_total", kSyncs},
      {"lanjian_http_requests_total{route=\"/api/sync\",status=\"200\"}", kSyncs},
      {"lanjian_http_request_duration_seconds_count{route=\"/api/sync\"}", kSyncs},
      {"lanjian_http_request_duration_seconds_bucket{le=\"+Inf\",route=\"/api/sync\"}", kSyncs},
      {"lanjian_http_requests_total{route=\"/api/info\",status=\"200\"}", 1},
      {"lanjian_sign_in_failures_total", 5},
      {"lanjian_http_requests_total{route=\"/api/login\",status=\"401\"}", 5},
      {"lanjian_http_requests_total{route=\"/api/login\",status=\"429\"}", 1},
      {"lanjian_throttle_refusals_total{throttle=\"failure\"}", 1},
      {"lanjian_throttle_refusals_total{throttle=\"register\"}", 0},
      {"lanjian_http_requests_total{route=\"other\",status=\"404\"}", 1},
      {"lanjian_store_errors_total", 0},
  };
  for (const auto& e : expected) {
    EXPECT_GE(after[e.series], 0) << e.series << " is missing";
    EXPECT_EQ(moved(e.series), e.delta) << e.series;
  }
  EXPECT_GE(after["lanjian_connections_accepted_total"],
            before["lanjian_connections_accepted_total"] + 8);
  EXPECT_GT(after.sum_of("lanjian_store_connections"), 0);
  EXPECT_GE(after["lanjian_store_waiting_calls"], 0);
  for (const auto& value : after.label_values)
    EXPECT_EQ(value.find("nothing"), std::string::npos) << "a raw path became a label: " << value;
}

}  // namespace
}  // namespace lanjian::cloud::test
