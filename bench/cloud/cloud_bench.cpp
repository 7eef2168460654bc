// Load driver of lanjian-cloud on loopback: starts the service on the given store, registers
// N accounts with realistic day maps, then measures /api/info (the reference) and /api/sync
// over keep-alive TLS connections and prints requests/s, p50 and p99 of each and their ratio.
//
//   cloud_bench --bin lanjian-cloud --db URL --cert FILE --key FILE
//               [--accounts 1000] [--dates 300] [--words 20] [--connections 32]
//               [--seconds 10] [--rate 0 (requests/s over all connections; 0: as fast as it goes)]
//               [--capacity 1,2 (instance counts: the capacity mode below; --rate is its first
//               step)]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "launch.hpp"
#include "secrets.hpp"
#include "store.hpp"
#include "sync_body.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string bin, db, cert, key;
  int accounts = 1000, dates = 300, words = 20, connections = 32, seconds = 10;
  double rate = 0;
  // Capacity mode: the instance counts to measure (empty: the throughput mode).
  std::vector<int> instances;
};

class Connection {
 public:
  // `source`: the local address to connect from (empty: the system's choice).
  Connection(int port, ssl::context& tls, std::string source = "")
      : tls_(tls), port_(port), source_(std::move(source)) {
    open();
  }

  // Posts and answers the status; the body is kept in `last`.
  int post(const std::string& path, const std::string& body, const std::string& token) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        http::request<http::string_body> req(http::verb::post, path, 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        req.body() = body;
        req.keep_alive(true);
        req.prepare_payload();
        http::write(*stream_, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read(*stream_, buffer_, parser);
        last = std::move(parser.get().body());
        return parser.get().result_int();
      } catch (const std::exception&) {
        reopen();
      }
    }
    return 0;
  }
  std::string last;

 private:
  void open() {
    stream_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io_, tls_);
    buffer_.clear();
    if (!source_.empty()) {
      auto& socket = beast::get_lowest_layer(*stream_).socket();
      socket.open(net::ip::tcp::v4());
      socket.bind({net::ip::make_address(source_), 0});
    }
    beast::get_lowest_layer(*stream_).connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    beast::get_lowest_layer(*stream_).socket().set_option(net::ip::tcp::no_delay(true));
    stream_->handshake(ssl::stream_base::client);
  }
  void reopen() { open(); }

  net::io_context io_;
  ssl::context& tls_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
  int port_;
  std::string source_;
};

struct Account {
  std::string name, token;
  std::string past_days;  // the JSON members of every date but the newest
  std::string today;
  std::vector<std::string> today_keys;
  std::mutex m;  // two connections never send for one account at once
  std::int64_t version = 1;
};

std::string json_field(const std::string& body, const std::string& field) {
  auto at = body.find("\"" + field + "\":\"");
  if (at == std::string::npos) return "";
  at += field.size() + 4;
  return body.substr(at, body.find('"', at) - at);
}

std::string sync_body(Account& a, std::mt19937& rng) {
  // A learner's sync: the whole day map, today's list grown by one word, one position raised.
  a.today_keys.push_back(std::to_string(rng() % 23) + "-" + std::to_string(rng() % 5000));
  std::string body = "{\"days\":{" + a.past_days + ",\"" + a.today + "\":[";
  for (std::size_t i = 0; i < a.today_keys.size(); ++i)
    body += (i ? ",\"" : "\"") + a.today_keys[i] + "\"";
  body += "]},\"positions\":[";
  ++a.version;
  for (int b = 0; b < 23; ++b)
    body += (b ? ",[" : "[") + std::to_string(b * 7) + "," +
            std::to_string(b == 0 ? a.version : 1) + "]";
  return body + "]}";
}

struct Figures {
  double per_second = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

// Runs `request(connection, worker rng)` on every connection for the given time.
template <class F>
Figures measure(const Options& o, const std::vector<int>& ports, ssl::context& tls, F request) {
  std::vector<std::vector<double>> lat(o.connections);
  std::atomic<long> failures{0};
  auto end = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(ports[c % ports.size()], tls);
      std::mt19937 rng(c + 1);
      auto interval = o.rate > 0 ? std::chrono::duration<double>(o.connections / o.rate)
                                 : std::chrono::duration<double>(0);
      auto next = Clock::now();
      while (Clock::now() < end) {
        if (o.rate > 0) {
          std::this_thread::sleep_until(next);
        } else {
          next = Clock::now();
        }
        // Latency counts from the planned start, so a slow answer also delays the next one's.
        bool ok = request(conn, rng);
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - next).count());
        if (!ok) ++failures;
        if (o.rate > 0) next += std::chrono::duration_cast<Clock::duration>(interval);
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  f.per_second = all.size() / elapsed;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// Capacity mode. Learners are put straight into the store (registering each one through the
// service would spend most of the run hashing passwords): an account, a token and a record of
// `dates` past days of `words` words. Then, for each instance count, that many services run on
// the store and every learner syncs in turn, the whole day map with today's list one word longer
// and one position raised, at a planned rate that rises by a quarter per step until the p99
// latency (counted from each sync's planned start) passes 100 ms or a sync fails. A learner
// syncs every 30 s while studying, so a rate of R syncs/s serves 30 R learners; the accounts in
// the store are as many as the learners at the target rate.
struct Learner {
  std::string token;
  int record = 0;  // which of the shared past records it has
  std::vector<std::string> today;
  std::int64_t version = 1;
  std::mutex m;
};

std::string learner_sync(const std::vector<std::string>& records, Learner& l, std::mt19937& rng) {
  l.today.push_back(std::to_string(rng() % 23) + "-" + std::to_string(rng() % 5000));
  std::string body = "{\"days\":{" + records[l.record] + ",\"" +
                     lanjian::cloud::format_time(std::time(nullptr), lanjian::cloud::kDateKey,
                                                 lanjian::cloud::Zone::utc) +
                     "\":[";
  for (std::size_t i = 0; i < l.today.size(); ++i) body += (i ? ",\"" : "\"") + l.today[i] + "\"";
  body += "]},\"positions\":[";
  ++l.version;
  for (int b = 0; b < 23; ++b)
    body += (b ? ",[" : "[") + std::to_string(b * 7) + "," +
            std::to_string(b == 0 ? l.version : 1) + "]";
  return body + "]}";
}

int capacity(const Options& o) {
  using namespace lanjian::cloud;
  if (!init_secrets()) return 1;
  // A few past records shared by the learners (each learner's own would take gigabytes here).
  std::vector<std::string> records(16);
  std::mt19937 rng(7);
  for (auto& r : records) {
    std::tm day{};
    day.tm_year = 125;
    for (int d = 0; d < o.dates; ++d) {
      day.tm_mday = 1 + d * 2;  // every other day, from the start of last year
      day.tm_mon = 0;
      std::time_t t = timegm(&day);
      r += (d ? ",\"" : "\"") + format_time(t, kDateKey, Zone::utc) + "\":[";
      for (int w = 0; w < o.words; ++w)
        r += (w ? ",\"" : "\"") + std::to_string(rng() % 23) + "-" + std::to_string(rng() % 5000) +
             "\"";
      r += "]";
    }
  }
  std::vector<Learner> learners(o.accounts);
  auto seed_start = Clock::now();
  {
    auto store = open_store(o.db, 8);
    const std::string hash = hash_password("bench password 1");
    const std::string suffix = std::to_string(getpid());
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 r(100 + t);
        for (int i; (i = next++) < o.accounts;) {
          Learner& l = learners[i];
          std::string name = "cap" + std::to_string(i) + "." + suffix;
          auto id = store->create_user(name, name, hash, now_ms());
          if (!id) std::abort();
          l.token = new_token();
          store->add_token(*token_hash(l.token), *id, now_ms());
          l.record = i % static_cast<int>(records.size());
          std::string body = learner_sync(records, l, r);
          store->sync(*id, read_sync_body(body));
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string kind = o.db.substr(0, o.db.find(':'));
  std::mt19937 sample(1);
  Learner probe;
  std::printf(
      "store %s: %d learners of %d dates x %d words put in the store in %.0f s; sync body "
      "about %zu bytes; %d connections, %d s per step\n",
      kind.c_str(), o.accounts, o.dates, o.words,
      std::chrono::duration<double>(Clock::now() - seed_start).count(),
      learner_sync(records, probe, sample).size(), o.connections, o.seconds);

  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(o.cert);
  tls.set_verify_mode(ssl::verify_peer);
  for (int n : o.instances) {
    std::vector<pid_t> pids;
    std::vector<int> ports;
    for (int i = 0; i < n; ++i) {
      auto started = lanjian::cloud::test::start_cloud(
          o.bin,
          {"--listen", "127.0.0.1:0", "--tls-cert", o.cert, "--tls-key", o.key, "--db", o.db}, "");
      if (started.port <= 0) {
        std::fprintf(stderr, "cloud_bench: the service did not start\n");
        return 1;
      }
      pids.push_back(started.pid);
      ports.push_back(started.port);
    }
    // The reference of the same run: /api/info as fast as it goes, over the same connections.
    Options fast = o;
    fast.rate = 0;
    fast.seconds = std::min(o.seconds, 5);
    Figures info = measure(fast, ports, tls, [&](Connection& c, std::mt19937&) {
      return c.post("/api/info", "{}", "") == 200;
    });
    std::printf("  %d instance%s  /api/info as fast as it goes: %.0f calls/s (the reference)\n", n,
                n > 1 ? "s" : " ", info.per_second);
    std::atomic<long> turn{0};
    double held = 0;
    Figures at_held;
    // A step over the limit runs once more before it counts: the machine may be shared, and
    // one burst of another program's work is not the service's limit.
    bool retried = false;
    for (double rate = o.rate > 0 ? o.rate : 500;;) {
      Options step = o;
      step.rate = rate;
      Figures f = measure(step, ports, tls, [&](Connection& c, std::mt19937& r) {
        Learner& l = learners[turn++ % o.accounts];
        std::lock_guard lock(l.m);
        return c.post("/api/sync", learner_sync(records, l, r), l.token) == 200;
      });
      bool ok = f.p99 <= 100 && f.failures == 0 && f.per_second >= rate * 0.95;
      std::printf(
          "  %d instance%s  planned %6.0f syncs/s  done %6.0f/s  p50 %7.2f ms  p99 %8.2f ms  "
          "failures %ld  %s\n",
          n, n > 1 ? "s" : " ", rate, f.per_second, f.p50, f.p99, f.failures,
          ok ? "holds" : "over");
      std::fflush(stdout);
      if (ok) {
        held = rate;
        at_held = f;
        rate *= 1.25;
        retried = false;
      } else if (retried) {
        break;
      } else {
        retried = true;
      }
    }
    std::printf(
        "%s, %d instance%s: %.0f syncs/s at p99 %.1f ms = %.0f learners syncing every 30 s "
        "(target 100000); %.3f of the /api/info rate\n",
        kind.c_str(), n, n > 1 ? "s" : "", held, at_held.p99, held * 30,
        info.per_second > 0 ? held / info.per_second : 0.0);
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--bin")
      o.bin = v;
    else if (a == "--db")
      o.db = v;
    else if (a == "--cert")
      o.cert = v;
    else if (a == "--key")
      o.key = v;
    else if (a == "--accounts")
      o.accounts = std::stoi(v);
    else if (a == "--dates")
      o.dates = std::stoi(v);
    else if (a == "--words")
      o.words = std::stoi(v);
    else if (a == "--connections")
      o.connections = std::stoi(v);
    else if (a == "--seconds")
      o.seconds = std::stoi(v);
    else if (a == "--rate")
      o.rate = std::stod(v);
    else if (a == "--capacity") {
      o.instances.clear();
      for (std::size_t at = 0; at < v.size();) {
        std::size_t comma = std::min(v.find(',', at), v.size());
        o.instances.push_back(std::stoi(v.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "cloud_bench: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.bin.empty() || o.db.empty() || o.cert.empty() || o.key.empty()) {
    std::fprintf(stderr, "usage: cloud_bench --bin PATH --db URL --cert FILE --key FILE [...]\n");
    return 2;
  }
  if (!o.instances.empty()) return capacity(o);
  auto started = lanjian::cloud::test::start_cloud(
      o.bin, {"--listen", "127.0.0.1:0", "--tls-cert", o.cert, "--tls-key", o.key, "--db", o.db},
      "");  // the request log is not kept
  pid_t pid = started.pid;
  int port = started.port;
  if (port <= 0) {
    std::fprintf(stderr, "cloud_bench: the service did not start\n");
    return 1;
  }
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(o.cert);
  tls.set_verify_mode(ssl::verify_peer);

  // Accounts with day maps of `dates` past days of `words` words each.
  std::vector<Account> accounts(o.accounts);
  std::atomic<int> next_account{0};
  std::atomic<long> setup_failures{0};
  auto setup_start = Clock::now();
  std::vector<std::thread> threads;
  std::string suffix = std::to_string(getpid());
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(1000 + c);
      for (int i; (i = next_account++) < o.accounts;) {
        // Learners register from many addresses: one address may register only a few dozen.
        Connection conn(
            port, tls,
            "127.4." + std::to_string(i / 40 / 250 % 250) + "." + std::to_string(i / 40 % 250 + 1));
        Account& a = accounts[i];
        a.name = "bench" + std::to_string(i) + "." + suffix;
        if (conn.post("/api/register",
                      "{\"name\":\"" + a.name + "\",\"password\":\"bench password 1\"}",
                      "") != 200) {
          ++setup_failures;
          continue;
        }
        a.token = json_field(conn.last, "token");
        std::tm day{};
        day.tm_year = 124;
        day.tm_mon = 0;
        for (int d = 0; d < o.dates; ++d) {
          day.tm_mday = 1 + d;
          std::string key = lanjian::cloud::format_time(timegm(&day), lanjian::cloud::kDateKey,
                                                        lanjian::cloud::Zone::utc);
          a.past_days += (d ? ",\"" : "\"") + key + "\":[";
          for (int w = 0; w < o.words; ++w)
            a.past_days += (w ? ",\"" : "\"") + std::to_string(rng() % 23) + "-" +
                           std::to_string(rng() % 5000) + "\"";
          a.past_days += "]";
        }
        a.today = "2026-12-31";
        if (conn.post("/api/sync", sync_body(a, rng), a.token) != 200) ++setup_failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("store %s: %d accounts, %d dates x %d words each, set up in %.1f s (%ld failures)\n",
              o.db.substr(0, o.db.find(':')).c_str(), o.accounts, o.dates, o.words,
              std::chrono::duration<double>(Clock::now() - setup_start).count(),
              static_cast<long>(setup_failures));
  std::mt19937 sample_rng(1);
  std::size_t sample_size = sync_body(accounts[0], sample_rng).size();
  std::printf("sync body about %zu bytes; %d connections, %d s per call, rate %s\n", sample_size,
              o.connections, o.seconds, o.rate > 0 ? std::to_string(o.rate).c_str() : "unbounded");

  Figures info = measure(o, {port}, tls, [&](Connection& c, std::mt19937&) {
    return c.post("/api/info", "{}", "") == 200;
  });
  std::atomic<int> turn{0};
  Figures sync = measure(o, {port}, tls, [&](Connection& c, std::mt19937& rng) {
    Account& a = accounts[turn++ % o.accounts];
    std::lock_guard lock(a.m);
    return c.post("/api/sync", sync_body(a, rng), a.token) == 200;
  });
  auto print = [](const char* what, const Figures& f) {
    std::printf("%-10s %9.0f req/s   p50 %7.2f ms   p99 %7.2f ms   failures %ld\n", what,
                f.per_second, f.p50, f.p99, f.failures);
  };
  print("/api/info", info);
  print("/api/sync", sync);
  std::printf("sync/info throughput ratio: %.3f (target >= 0.25 on SQLite)\n",
              info.per_second > 0 ? sync.per_second / info.per_second : 0.0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}
