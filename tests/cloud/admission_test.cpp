// The front's admission in the test process: address groups, the order and bounds of the hashing
// queue (one thread held by a gate job, so the order is the queue's alone), and the ledger of
// failed sign-ins over a clock the test moves.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "admission.hpp"

namespace lanjian::cloud {
namespace {

TEST(AddressGroup, IPv6CountsByItsSlash64) {
  struct Case {
    const char* address;
    const char* group;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"?", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_group(c.address), c.group) << c.address;
}

// A queue with one thread, held busy until release() so that jobs pile up as a test says.
class HeldQueue {
 public:
  explicit HeldQueue(std::size_t bound) : queue_(1, bound) {
    std::shared_future<void> gate = gate_.get_future().share();
    std::promise<void> started;
    auto running = started.get_future();
    queue_.submit({"gate", false,
                   [gate, &started] {
                     started.set_value();
                     gate.wait();
                   },
                   [] {}});
    running.wait();
  }
  void submit(const std::string& name, const std::string& group, bool suspect = false) {
    queue_.submit({group, suspect, [this, name] { record(name); },
                   [this, name] { record("refused " + name); }});
  }
  // Lets the jobs run and answers what happened, in order.
  std::vector<std::string> release() {
    gate_.set_value();
    queue_.join();
    return events_;
  }

 private:
  void record(const std::string& e) {
    std::lock_guard lock(m_);
    events_.push_back(e);
  }
  std::promise<void> gate_;
  HashQueue queue_;
  std::mutex m_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

TEST(HashQueue, GroupsTakeTurnsAndTheSecondLaneWaitsForTheFirst) {
  HeldQueue q(8);
  q.submit("s1", "s", true);
  q.submit("s2", "s", true);
  q.submit("a1", "a");
  q.submit("a2", "a");
  q.submit("a3", "a");
  q.submit("b1", "b");
  q.submit("c1", "c");
  EXPECT_EQ(q.release(), (Events{"a1", "b1", "c1", "a2", "a3", "s1", "s2"}));
}

TEST(HashQueue, AFullQueueRefusesOrMakesRoomForTheFirstLane) {
  HeldQueue q(4);
  q.submit("s1", "s", true);
  q.submit("a1", "a");
  q.submit("a2", "a");
  q.submit("a3", "a");
  // Full: the second lane's newest makes room.
  q.submit("c1", "c");
  // Full, and "a" holds 3 where "b" holds none: "a"'s newest makes room.
  q.submit("b1", "b");
  // Full, "a" holds 2 and "b" 1: not two fewer, so the newcomer is refused; and so is any call of
  // the second lane.
  q.submit("b2", "b");
  q.submit("s2", "s", true);
  EXPECT_EQ(q.release(), (Events{"refused s1", "refused a3", "refused b2", "refused s2", "a1", "c1",
                                 "b1", "a2"}));
}

TEST(HashQueue, AfterJoinJobsAreRefused) {
  HashQueue q(1, 4);
  q.join();
  bool refused = false;
  q.submit({"a", false, [] {}, [&] { refused = true; }});
  EXPECT_TRUE(refused);
}

TEST(FailureLedger, RemembersGroupsAndSpendsTheBudgetOnGroupsWithinItsWindow) {
  using namespace std::chrono_literals;
  FailureLedger ledger(900s, 3, 60s, 100);
  const auto t0 = FailureLedger::Clock::time_point{} + 1000s;
  ledger.failed("a", t0);
  ledger.failed("b", t0 + 1s);
  EXPECT_TRUE(ledger.has_failed("a", t0 + 899s));
  EXPECT_FALSE(ledger.has_failed("a", t0 + 900s));
  EXPECT_FALSE(ledger.has_failed("c", t0 + 1s));
  // One group failing again and again is one group.
  for (int i = 0; i < 10; ++i) ledger.failed("b", t0 + 2s);
  EXPECT_FALSE(ledger.budget_spent(t0 + 2s));
  ledger.failed("c", t0 + 30s);
  EXPECT_TRUE(ledger.budget_spent(t0 + 30s));
  EXPECT_TRUE(ledger.budget_spent(t0 + 59s));
  // The window slides: three groups within any 60 s spend it.
  EXPECT_FALSE(ledger.budget_spent(t0 + 60s));
  ledger.failed("d", t0 + 61s);
  EXPECT_FALSE(ledger.budget_spent(t0 + 61s));
  ledger.failed("a", t0 + 62s);  // "a" again, a window after its first
  EXPECT_TRUE(ledger.budget_spent(t0 + 62s));
}

TEST(FailureLedger, ForgetsTheOldestGroupsWhenFull) {
  using namespace std::chrono_literals;
  FailureLedger ledger(900s, 100, 60s, 4);
  const auto t0 = FailureLedger::Clock::time_point{} + 1000s;
  for (int i = 0; i < 4; ++i) ledger.failed("g" + std::to_string(i), t0 + std::chrono::seconds(i));
  ledger.failed("new", t0 + 10s);
  EXPECT_TRUE(ledger.has_failed("new", t0 + 10s));
  EXPECT_TRUE(ledger.has_failed("g3", t0 + 10s));
  EXPECT_FALSE(ledger.has_failed("g0", t0 + 10s));
}

}  // namespace
}  // namespace lanjian::cloud
