/*
 * Turns client addresses into counting keys, runs jobs on a fixed set of threads, and remembers
 * when groups last failed. submit files a job in one of two lanes or refuses one, and the threads
 * in run pull jobs out through take; the lanes, turns_ and ending_ are shared under one mutex,
 * while jobs and refusals run outside it. The ledger has its own mutex and gets the time from its
 * caller.
 */
#include "admission.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace lanjian::cloud {

std::string address_group(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return std::string(address);
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  // A mapped address gets the key of its plain IPv4 form. Without this, the /64 cut below would
  // put all mapped clients in one group, as they share their first 64 bits.
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

HashQueue::HashQueue(int threads, std::size_t bound) : bound_(bound) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HashQueue::~HashQueue() { join(); }

void HashQueue::submit(Job job) {
  std::function<void()> refused;  // called outside the lock
  {
    std::lock_guard lock(m_);
    const bool full = first_waiting_ + second_.size() >= bound_;
    if (ending_ || (job.suspect && full)) {
      refused = std::move(job.refuse);
    } else if (job.suspect) {
      second_.push_back(std::move(job));
    } else {
      const std::string group = job.group;
      // This makes an empty queue for a new group, which must be filled or erased below: take
      // relies on each entry of first_ having a job and a place in turns_.
      auto& mine = first_[group];
      bool room = !full;
      if (!room && !second_.empty()) {
        refused = std::move(second_.back().refuse);
        second_.pop_back();
        room = true;
      } else if (!room) {
        auto largest = first_.begin();
        for (auto it = first_.begin(); it != first_.end(); ++it)
          if (it->second.size() > largest->second.size()) largest = it;
        // A gap of two is the least that evens things out: 3 against 1 becomes 2 against 2, while
        // 2 against 1 would only trade places.
        if (largest->second.size() >= mine.size() + 2) {
          // The largest group keeps its turn: it still has a job waiting.
          refused = std::move(largest->second.back().refuse);
          largest->second.pop_back();
          --first_waiting_;
          room = true;
        }
      }
      if (room) {
        if (mine.empty()) turns_.push_back(group);
        mine.push_back(std::move(job));
        ++first_waiting_;
      } else {
        refused = std::move(job.refuse);
        if (mine.empty()) first_.erase(group);
      }
    }
  }
  // A swap leaves the number of waiting jobs unchanged, so the wake-up sent for the evicted job
  // serves the newcomer.
  if (refused)
    refused();
  else
    cv_.notify_one();
}

void HashQueue::join() {
  {
    std::lock_guard lock(m_);
    ending_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// If A holds a1 and a2, and B then joins with b1, the order is a1, b1, a2.
bool HashQueue::take(Job& job) {
  if (!turns_.empty()) {
    std::string group = std::move(turns_.front());
    turns_.pop_front();
    auto it = first_.find(group);
    job = std::move(it->second.front());
    it->second.pop_front();
    --first_waiting_;
    if (it->second.empty())
      first_.erase(it);
    else
      turns_.push_back(std::move(group));
    return true;
  }
  if (second_.empty()) return false;
  job = std::move(second_.front());
  second_.pop_front();
  return true;
}

void HashQueue::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return ending_ || first_waiting_ > 0 || !second_.empty(); });
      if (!take(job)) return;  // ending, and nothing left to run
    }
    try {
      job.run();
    } catch (...) {
      // A job answers its own failures; one that throws still leaves the thread running.
    }
  }
}

FailureLedger::FailureLedger(std::chrono::seconds remember, int budget,
                             std::chrono::seconds budget_window, std::size_t max_groups)
    : remember_(remember),
      budget_(budget),
      budget_window_(budget_window),
      max_groups_(max_groups) {}

void FailureLedger::failed(const std::string& group, Clock::time_point now) {
  std::lock_guard lock(m_);
  auto it = last_failure_.find(group);
  // Repeats inside the window only move last_failure_ forward; a group is counted anew once its
  // previous failure is at least budget_window_ old.
  if (it == last_failure_.end() || now - it->second >= budget_window_) {
    recent_.push_back(now);
    while (recent_.size() > static_cast<std::size_t>(budget_)) recent_.pop_front();
  }
  if (it == last_failure_.end() && last_failure_.size() >= max_groups_) forget_old(now);
  last_failure_[group] = now;
}

bool FailureLedger::has_failed(const std::string& group, Clock::time_point now) {
  std::lock_guard lock(m_);
  auto it = last_failure_.find(group);
  return it != last_failure_.end() && now - it->second < remember_;
}

bool FailureLedger::budget_spent(Clock::time_point now) {
  std::lock_guard lock(m_);
  // recent_ keeps only the latest budget_ times, so its front decides. With a budget of 3 and a
  // window of 60 s, entries at 0, 10 and 20 s spend the budget until just before 60 s.
  return recent_.size() >= static_cast<std::size_t>(budget_) &&
         now - recent_.front() < budget_window_;
}

// Drops the groups past `remember`; when that frees nothing, the older half, so that a flood of
// new addresses costs one pass now and then rather than one per failure.
void FailureLedger::forget_old(Clock::time_point now) {
  std::erase_if(last_failure_, [&](const auto& entry) { return now - entry.second >= remember_; });
  if (last_failure_.size() < max_groups_) return;
  std::vector<Clock::time_point> times;
  times.reserve(last_failure_.size());
  for (const auto& entry : last_failure_) times.push_back(entry.second);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const auto cut = *middle;
  // Entries at the cut stay: times 1, 2, 3, 4 cut at 3 and lose 1 and 2, but 5, 5, 5, 9 cut at 5
  // and lose none, which leaves the full clear below.
  std::erase_if(last_failure_, [&](const auto& entry) { return entry.second < cut; });
  if (last_failure_.size() >= max_groups_) last_failure_.clear();  // all at one instant
}

}  // namespace lanjian::cloud
