// Limits on repeated calls: events per key within a sliding window (failed sign-ins per name and
// address, registrations per address, invites and messages per sender). The events are kept in
// the store, so that every instance of the service on one database sees the same counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store.hpp"

namespace lanjian::cloud {

// Events per key within the window; a key at its limit is refused until its old events fall out
// of the window.
class Throttle {
 public:
  // `kind` names the throttle in the store (its keys are "kind:key").
  Throttle(Store& store, std::string kind, int limit, std::chrono::milliseconds window);

  // Counts an event for `key` and answers its id, or nullopt when the key is at its limit.
  std::optional<std::int64_t> reserve(const std::string& key);
  // Takes back an event (gone already when the key was cleared).
  void release(std::int64_t event);
  void clear(const std::string& key);

  const std::string& kind() const { return kind_; }
  // The events refused so far (for the metrics).
  std::uint64_t refusals() const { return refused_; }

 private:
  Store& store_;
  const std::string kind_;
  const int limit_;
  const std::chrono::milliseconds window_;
  std::atomic<unsigned> reserved_{0};
  std::atomic<std::uint64_t> refused_{0};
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
  void give_back() noexcept;
  std::vector<std::pair<Throttle*, std::int64_t>> held_;
  bool failed_ = false;
};

}  // namespace lanjian::cloud
