// What the HTTPS front decides before a call runs, in memory and per process: the queue of calls
// that hash a password (bounded, with the sign-ins of addresses that failed behind the others),
// the ledger of failed sign-ins that tells those addresses apart and keeps the service-wide
// budget, and the group an address is counted under.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lanjian::cloud {

// The key under which a client address is counted: an IPv4 address as it is, an IPv6 address by
// its /64 (one subscriber's network: its owner can use any of 2^64 addresses). Text that is no
// address is its own key.
std::string address_group(std::string_view address);

// Threads that run the calls which hash a password, behind one bounded queue of two lanes. The
// first (sign-ins from addresses without recent failures, registrations, profile changes) is
// shared fairly: its address groups take turns. The second (sign-ins from addresses that failed
// recently) runs only while the first is empty, and when the queue is full its newest call makes
// room for one of the first; else a newcomer of the first whose group holds at least two fewer
// waiting calls than the largest takes the place of that group's newest. So a flood from one
// network, or from addresses that guessed before, waits behind the learners, and a call that
// finds no room is refused at once; with no flood, both lanes take as many calls.
class HashQueue {
 public:
  struct Job {
    std::string group;     // the caller's address group
    bool suspect = false;  // a sign-in from an address that failed recently: the second lane
    std::function<void()> run;
    std::function<void()> refuse;  // called instead of run when there is no room (or it lost it)
  };
  // `bound`: the calls both lanes may hold waiting (running ones apart).
  HashQueue(int threads, std::size_t bound);
  ~HashQueue();
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // Queues the job, or refuses it at once; may refuse a queued job of a larger group instead.
  void submit(Job job);
  // Runs what is queued, then ends the threads; later jobs are refused.
  void join();

 private:
  void run();
  // The next job under the lock: the first lane's next group in turn, else the second lane.
  bool take(Job& job);
  std::mutex m_;
  std::condition_variable cv_;
  // The first lane: each group's waiting jobs, and the groups in turn.
  std::unordered_map<std::string, std::deque<Job>> first_;
  std::deque<std::string> turns_;
  std::size_t first_waiting_ = 0;
  std::deque<Job> second_;
  const std::size_t bound_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// Failed sign-ins per address group, and the groups that failed within a short window (the
// budget counts groups, not failures: one address that fails again and again is the per-address
// throttle's to stop, a flood comes from many). Bounded in memory: past `max_groups` the groups
// whose failures are oldest are forgotten (they count as clean again, which only puts them in the
// first lane of the queue, still bounded).
class FailureLedger {
 public:
  using Clock = std::chrono::steady_clock;
  FailureLedger(std::chrono::seconds remember, int budget, std::chrono::seconds budget_window,
                std::size_t max_groups);

  void failed(const std::string& group, Clock::time_point now);
  // A failure of this group lies within `remember`.
  bool has_failed(const std::string& group, Clock::time_point now);
  // At least `budget` groups failed within `budget_window`.
  bool budget_spent(Clock::time_point now);

 private:
  void forget_old(Clock::time_point now);
  std::mutex m_;
  const std::chrono::seconds remember_;
  const int budget_;
  const std::chrono::seconds budget_window_;
  const std::size_t max_groups_;
  std::unordered_map<std::string, Clock::time_point> last_failure_;
  // When the latest groups failed for the first time within `budget_window`, at most `budget`
  // of them, oldest first.
  std::deque<Clock::time_point> recent_;
};

}  // namespace lanjian::cloud
