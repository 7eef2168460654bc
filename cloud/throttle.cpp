#include "throttle.hpp"

#include <algorithm>

#include "fields.hpp"
#include "messages.hpp"

namespace lanjian::cloud {

Throttle::Throttle(int limit, Clock::duration window, std::size_t max_keys)
    : limit_(limit), window_(window), max_keys_(max_keys) {}

std::optional<Clock::time_point> Throttle::reserve(const std::string& key) {
  std::lock_guard lock(m_);
  auto now = Clock::now();
  auto it = log_.find(key);
  if (it == log_.end()) {
    if (log_.size() >= max_keys_) make_room(now);
    it = log_.emplace(key, std::deque<Clock::time_point>{}).first;
  }
  auto& q = it->second;
  prune(q, now);
  if (static_cast<int>(q.size()) >= limit_) return std::nullopt;
  q.push_back(now);
  return now;
}

void Throttle::release(const std::string& key, Clock::time_point at) {
  std::lock_guard lock(m_);
  auto it = log_.find(key);
  if (it == log_.end()) return;
  auto& q = it->second;
  if (auto f = std::find(q.rbegin(), q.rend(), at); f != q.rend()) q.erase(std::next(f).base());
  if (q.empty()) log_.erase(it);
}

void Throttle::clear(const std::string& key) {
  std::lock_guard lock(m_);
  log_.erase(key);
}

std::size_t Throttle::keys() {
  std::lock_guard lock(m_);
  return log_.size();
}

void Throttle::prune(std::deque<Clock::time_point>& q, Clock::time_point now) const {
  while (!q.empty() && now - q.front() > window_) q.pop_front();
}

void Throttle::make_room(Clock::time_point now) {
  for (auto it = log_.begin(); it != log_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? log_.erase(it) : std::next(it);
  }
  // Still full of recent keys: forgetting some is the price of bounding the table.
  while (log_.size() >= max_keys_) log_.erase(log_.begin());
}

Attempt::Attempt(std::vector<std::pair<Throttle*, std::string>> keys) {
  for (auto& [throttle, key] : keys) {
    auto at = throttle->reserve(key);
    if (!at) {
      give_back();
      refuse(429, msg::kTooManyFailures);
    }
    held_.push_back({throttle, std::move(key), *at});
  }
}

Attempt::~Attempt() {
  if (!failed_) give_back();
}

void Attempt::give_back() {
  for (auto& h : held_) h.throttle->release(h.key, h.at);
  held_.clear();
}

}  // namespace lanjian::cloud
