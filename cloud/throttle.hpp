// Limits on repeated calls: events per key within a sliding window (failed sign-ins per name and
// address, registrations per address, invites and messages per sender).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanjian::cloud {

using Clock = std::chrono::steady_clock;

// Events per key within the window; a key at its limit is refused until its old events fall out
// of the window. The table holds at most `max_keys` keys: past that, keys with no recent event
// are forgotten first, then arbitrary ones, so a flood of new keys costs memory only up to that.
class Throttle {
 public:
  Throttle(int limit, Clock::duration window, std::size_t max_keys);

  // Counts an event for `key` and answers its time, or nullopt when the key is at its limit.
  std::optional<Clock::time_point> reserve(const std::string& key);
  // Takes back the event counted at `at` (gone already when the key was cleared).
  void release(const std::string& key, Clock::time_point at);
  void clear(const std::string& key);
  std::size_t keys();

 private:
  void prune(std::deque<Clock::time_point>& q, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  const int limit_;
  const Clock::duration window_;
  const std::size_t max_keys_;
  std::mutex m_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> log_;
};

// One password check: reserves a failure under each of its throttles (or refuses with 429 when
// any is at its limit) and gives them all back when it ends without failed(). Reserving before
// the check, in the same step as the limit test, keeps parallel attempts from all passing the
// test before any of them counts.
class Attempt {
 public:
  Attempt(std::vector<std::pair<Throttle*, std::string>> keys);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  // The password was wrong: the reserved failures stay counted.
  void failed() { failed_ = true; }

 private:
  struct Held {
    Throttle* throttle;
    std::string key;
    Clock::time_point at;
  };
  void give_back();
  std::vector<Held> held_;
  bool failed_ = false;
};

}  // namespace lanjian::cloud
