// Sync races as a property: simulated devices of one account remember, undo, review words and
// move positions at random and sync in seeded interleavings, some of them at the same instant, through the real
// service. A model of the merge rule predicts every answer of a sync that ran alone; after syncs
// that raced, the stored sets and positions must still be what the rule gives in any order. At
// the end every device and the service agree, every key a device confirmed is there, and every
// word holds the card of its latest review on any device.
//
// LANJIAN_SYNC_SEEDS sets how many interleavings run (default 200; bench/cloud/sync_races.sh
// runs thousands).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace lanjian::cloud::test {
namespace {

using Days = std::map<std::string, std::vector<std::string>>;
using Pair = std::pair<std::int64_t, std::int64_t>;  // entry index, version
constexpr int kBooks = 23;

// The merge rule: the stored keys in their order, then the new ones in the sent order.
void union_into(std::vector<std::string>& into, const std::vector<std::string>& add) {
  for (const auto& k : add)
    if (std::find(into.begin(), into.end(), k) == into.end()) into.push_back(k);
}
void merge_days(Days& into, const Days& add) {
  for (const auto& [date, keys] : add)
    if (!keys.empty() || into.count(date)) union_into(into[date], keys);
}
// Per book the pair with the greater version; an equal one keeps what is stored.
void merge_positions(std::vector<Pair>& into, const std::vector<Pair>& add) {
  for (std::size_t b = 0; b < into.size() && b < add.size(); ++b)
    if (add[b].second > into[b].second) into[b] = add[b];
}

// Review cards by word key; the card of the later review (its last field) wins, an equal one
// keeps what is held (the page takes the service's card on a tie, which then is the same one).
using Cards = std::map<std::string, json>;
std::int64_t last_of(const json& card) { return card[6].get<std::int64_t>(); }
void merge_cards(Cards& into, const Cards& add, bool ties_win = false) {
  for (const auto& [key, card] : add) {
    auto it = into.find(key);
    if (it == into.end() || last_of(card) > last_of(it->second) ||
        (ties_win && last_of(card) == last_of(it->second)))
      into[key] = card;
  }
}
Cards cards_of(const json& j) {
  Cards c;
  for (auto it = j.begin(); it != j.end(); ++it) c[it.key()] = it.value();
  return c;
}

Days days_of(const json& j) {
  Days d;
  for (auto it = j.begin(); it != j.end(); ++it) d[it.key()] = it.value();
  return d;
}
std::vector<Pair> positions_of(const json& j) {
  std::vector<Pair> p;
  for (const auto& pair : j)
    p.emplace_back(pair[0].get<std::int64_t>(), pair[1].get<std::int64_t>());
  return p;
}
std::map<std::string, std::set<std::string>> as_sets(const Days& d) {
  std::map<std::string, std::set<std::string>> s;
  for (const auto& [date, keys] : d) s[date] = {keys.begin(), keys.end()};
  return s;
}

struct Device {
  Days confirmed;
  std::vector<std::pair<std::string, std::string>> pending;  // still undoable: never sent
  std::vector<Pair> positions = std::vector<Pair>(kBooks, {0, 0});
  Cards cards;

  json body() const {
    json days = json::object();
    for (const auto& [date, keys] : confirmed) days[date] = keys;
    json pos = json::array();
    for (const auto& [i, v] : positions) pos.push_back({i, v});
    json reviews = json::object();
    for (const auto& [key, card] : cards) reviews[key] = card;
    return {{"days", days}, {"positions", pos}, {"reviews", reviews}};
  }
  // What the page does with an answer: its own order first, then what is new.
  void adopt(const json& answer) {
    merge_days(confirmed, days_of(answer["days"]));
    merge_positions(positions, positions_of(answer["positions"]));
    merge_cards(cards, cards_of(answer["reviews"]), /*ties_win=*/true);
  }
};

// One interleaving; answers a description of the first disagreement, or "".
// `links`: one kept-alive connection per device (TLS handshakes cost milliseconds each).
std::string run_seed(unsigned seed, std::vector<std::unique_ptr<Connection>>& links,
                     const std::string& token) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const int devices_n = 2 + pick(7);
  std::vector<Device> devices(devices_n);
  Connection& client = *links[0];
  Days model_days;
  std::vector<Pair> model_positions(kBooks, {0, 0});
  std::set<std::pair<std::string, std::string>> confirmed_ever;
  Cards model_cards, latest_cards;
  const std::string dates[] = {"2025-01-0" + std::to_string(1 + seed % 9), "2025-02-10",
                               "2025-03-2" + std::to_string(seed % 8)};
  std::int64_t clock = 1;
  auto sync = [&](Device& d) {
    return links[&d - devices.data()]->post("/api/sync", d.body(), token);
  };

  for (int step = 0; step < 60; ++step) {
    Device& d = devices[pick(devices_n)];
    switch (pick(11)) {
      case 0:
      case 1:
      case 2: {  // remember
        std::string date = dates[pick(3)];
        std::string key = std::to_string(pick(3)) + "-" + std::to_string(pick(12));
        auto& list = d.confirmed[date];
        bool held = std::find(list.begin(), list.end(), key) != list.end() ||
                    std::count(d.pending.begin(), d.pending.end(), std::pair{date, key});
        if (list.empty()) d.confirmed.erase(date);
        if (!held) d.pending.emplace_back(date, key);
        break;
      }
      case 3:  // undo within the window
        if (!d.pending.empty()) d.pending.erase(d.pending.begin() + pick(d.pending.size()));
        break;
      case 4:
      case 5:  // the undo window closes
        if (!d.pending.empty()) {
          auto [date, key] = d.pending.front();
          d.pending.erase(d.pending.begin());
          d.confirmed[date].push_back(key);
          confirmed_ever.emplace(date, key);
        }
        break;
      case 6:  // a position moves; versions rise and never tie between devices
        d.positions[pick(3)] = {pick(500), (++clock) * 16 + (&d - devices.data())};
        break;
      case 9: {  // a review: a new card, its last review later than any before
        std::string key = std::to_string(pick(3)) + "-" + std::to_string(pick(12));
        json card = {"2025-05-0" + std::to_string(1 + pick(9)), 1.5 + pick(40), 5.5, 1 + pick(5), 0, 2,
                     (++clock) * 16 + (&d - devices.data())};
        d.cards[key] = card;
        latest_cards[key] = card;
        break;
      }
      case 7:
      case 8: {  // a sync alone: the model says the answer exactly
        auto sent = d.body();
        auto r = sync(d);
        if (r.status != 200)
          return "step " + std::to_string(step) + ": status " + std::to_string(r.status);
        merge_days(model_days, days_of(sent["days"]));
        merge_positions(model_positions, positions_of(sent["positions"]));
        merge_cards(model_cards, cards_of(sent["reviews"]));
        if (days_of(r.body["days"]) != model_days ||
            positions_of(r.body["positions"]) != model_positions ||
            cards_of(r.body["reviews"]) != model_cards)
          return "step " + std::to_string(step) + ": answer " + r.body.dump();
        d.adopt(r.body);
        break;
      }
      default: {  // several devices sync at the same instant
        std::vector<int> racing;
        for (int i = 0; i < devices_n; ++i)
          if (pick(2)) racing.push_back(i);
        std::vector<Reply> replies(racing.size());
        std::vector<json> sent;
        for (int i : racing) sent.push_back(devices[i].body());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < racing.size(); ++k)
          threads.emplace_back(
              [&, k] { replies[k] = links[racing[k]]->post("/api/sync", sent[k], token); });
        for (auto& t : threads) t.join();
        for (std::size_t k = 0; k < racing.size(); ++k) {
          if (replies[k].status != 200) return "race: status " + std::to_string(replies[k].status);
          merge_days(model_days, days_of(sent[k]["days"]));
          merge_positions(model_positions, positions_of(sent[k]["positions"]));
          merge_cards(model_cards, cards_of(sent[k]["reviews"]));
        }
        // Orders may differ by who came first; sets and positions may not.
        auto now = client.post("/api/sync", json::object(), token).body;
        if (as_sets(days_of(now["days"])) != as_sets(model_days) ||
            positions_of(now["positions"]) != model_positions ||
            cards_of(now["reviews"]) != model_cards)
          return "step " + std::to_string(step) + ": after a race " + now.dump();
        model_days = days_of(now["days"]);
        for (std::size_t k = 0; k < racing.size(); ++k) devices[racing[k]].adopt(replies[k].body);
      }
    }
  }
  // Every device lets its undo windows close and syncs twice: then all agree.
  for (int round = 0; round < 2; ++round) {
    for (auto& d : devices) {
      for (auto& [date, key] : d.pending) {
        d.confirmed[date].push_back(key);
        confirmed_ever.emplace(date, key);
      }
      d.pending.clear();
      auto r = sync(d);
      if (r.status != 200) return "final: status " + std::to_string(r.status);
      d.adopt(r.body);
    }
  }
  auto end = client.post("/api/sync", json::object(), token).body;
  auto stored = as_sets(days_of(end["days"]));
  for (const auto& d : devices)
    if (as_sets(d.confirmed) != stored || d.positions != positions_of(end["positions"]) ||
        d.cards != cards_of(end["reviews"]))
      return "a device disagrees with " + end.dump();
  if (cards_of(end["reviews"]) != latest_cards) return "a review lost: " + end.dump();
  for (const auto& [date, key] : confirmed_ever)
    if (!stored[date].count(key)) return "lost " + date + " " + key;
  return "";
}

TEST(SyncRaces, DevicesAgreeAndLoseNothing) {
  const char* env = std::getenv("LANJIAN_SYNC_SEEDS");
  const unsigned seeds = env && *env ? static_cast<unsigned>(std::atoi(env)) : 200;
  Process service(fresh_store_url(), {});
  constexpr unsigned kParallel = 4;
  std::atomic<unsigned> next{0};
  std::mutex m;
  std::vector<std::string> faults;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kParallel; ++w) {
    workers.emplace_back([&, w] {
      // Each worker's accounts come from an address of its own, past the registration limit.
      std::vector<std::unique_ptr<Connection>> links;
      for (int i = 0; i < 8; ++i) links.push_back(std::make_unique<Connection>(service.port()));
      for (unsigned seed; (seed = next++) < seeds;) {
        Client client(service.port(), "127.2." + std::to_string(seed / 40 % 250) + "." +
                                          std::to_string(w + 1 + seed % 40 * 5));
        auto reg = client.post("/api/register", json{{"name", "race." + std::to_string(getpid()) +
                                                                  "." + std::to_string(seed)},
                                                     {"password", "correct horse 1"}});
        std::string fault = reg.status == 200 ? run_seed(seed, links, reg.body["token"])
                                              : "register: " + std::to_string(reg.status);
        if (!fault.empty()) {
          std::lock_guard lock(m);
          faults.push_back("seed " + std::to_string(seed) + ": " + fault);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " seeds failed, first: " << faults.front();
}

}  // namespace
}  // namespace lanjian::cloud::test
