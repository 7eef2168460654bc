// Limits on repeated calls: failed sign-ins per name and per client address.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fields.hpp"
#include "limits.hpp"
#include "messages.hpp"

namespace lanjian::cloud {

using Clock = std::chrono::steady_clock;

// Failed sign-ins per key within the window; a key at its limit is refused until old failures
// fall out of the window. An attempt reserves its failure before the password is checked, in the
// same step as the check, so parallel attempts cannot all pass the check before any of them
// counts; an attempt that does not fail gives its reservation back.
class FailureLog {
 public:
  explicit FailureLog(int limit) : limit_(limit) {}

  // Counts a failure for `key` and answers its time, or nullopt when the key is at its limit.
  std::optional<Clock::time_point> reserve(const std::string& key) {
    std::lock_guard lock(m_);
    auto now = Clock::now();
    auto& q = log_[key];
    prune(q, now);
    if (static_cast<int>(q.size()) >= limit_) return std::nullopt;
    q.push_back(now);
    if (++writes_ % 1024 == 0) sweep(now);
    return now;
  }
  // Takes back the failure reserved at `at` (gone already when the key was cleared).
  void release(const std::string& key, Clock::time_point at) {
    std::lock_guard lock(m_);
    auto it = log_.find(key);
    if (it == log_.end()) return;
    auto& q = it->second;
    if (auto f = std::find(q.rbegin(), q.rend(), at); f != q.rend()) q.erase(std::next(f).base());
  }
  void clear(const std::string& key) {
    std::lock_guard lock(m_);
    log_.erase(key);
  }

 private:
  static void prune(std::deque<Clock::time_point>& q, Clock::time_point now) {
    while (!q.empty() && now - q.front() > limits::kFailureWindow) q.pop_front();
  }
  // Forgets keys with no recent failure, so the table stays small.
  void sweep(Clock::time_point now) {
    for (auto it = log_.begin(); it != log_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? log_.erase(it) : std::next(it);
    }
  }
  int limit_;
  std::mutex m_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> log_;
  std::size_t writes_ = 0;
};

// One password check against a name from a client address: reserves a failure under both limits
// (or refuses with 429 when either is reached) and gives both back when it ends without failed().
class Attempt {
 public:
  Attempt(FailureLog& by_name, FailureLog& by_address, std::string key, std::string client)
      : by_name_(by_name), by_address_(by_address), key_(std::move(key)), client_(std::move(client)) {
    auto name = by_name_.reserve(key_);
    if (!name) refuse(429, msg::kTooManyFailures);
    auto address = by_address_.reserve(client_);
    if (!address) {
      by_name_.release(key_, *name);
      refuse(429, msg::kTooManyFailures);
    }
    name_at_ = *name;
    address_at_ = *address;
  }
  ~Attempt() {
    if (failed_) return;
    by_name_.release(key_, name_at_);
    by_address_.release(client_, address_at_);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  // The password was wrong: the reserved failures stay counted.
  void failed() { failed_ = true; }

 private:
  FailureLog& by_name_;
  FailureLog& by_address_;
  std::string key_, client_;
  Clock::time_point name_at_, address_at_;
  bool failed_ = false;
};

}  // namespace lanjian::cloud
