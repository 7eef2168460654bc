#include "throttle.hpp"

#include "fields.hpp"
#include "limits.hpp"
#include "messages.hpp"

namespace lanjian::cloud {

Throttle::Throttle(Store& store, std::string kind, int limit, std::chrono::milliseconds window)
    : store_(store), kind_(std::move(kind)), limit_(limit), window_(window) {}

std::optional<std::int64_t> Throttle::reserve(const std::string& key) {
  auto now = now_ms();
  // Now and then the events no window still counts go, so the table holds recent ones only.
  if (++reserved_ % limits::kThrottleSweepEvery == 0)
    store_.forget_events(now - std::chrono::milliseconds(limits::kLongestThrottleWindow).count());
  auto event = store_.add_event(kind_ + ":" + key, limit_, now - window_.count(), now);
  if (!event) ++refused_;
  return event;
}

void Throttle::release(std::int64_t event) { store_.remove_event(event); }

void Throttle::clear(const std::string& key) { store_.clear_events(kind_ + ":" + key); }

Attempt::Attempt(std::vector<std::pair<Throttle*, std::string>> keys) {
  for (auto& [throttle, key] : keys) {
    auto event = throttle->reserve(key);
    if (!event) {
      give_back();
      refuse(429, msg::kTooManyFailures);
    }
    held_.emplace_back(throttle, *event);
  }
}

Attempt::~Attempt() {
  if (!failed_) give_back();
}

void Attempt::give_back() noexcept {
  for (auto& [throttle, event] : held_) {
    try {
      throttle->release(event);
    } catch (const std::exception&) {
      // The database failed: the failure stays counted until it leaves the window.
    }
  }
  held_.clear();
}

}  // namespace lanjian::cloud
