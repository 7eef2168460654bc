// The throttles over a real store in the test process: the limit, giving back, the window, and
// parallel reservations of one key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "throttle.hpp"

namespace lanjian::cloud {
namespace {

// Each test starts on a new SQLite file. The process id in its name keeps test processes running
// at once apart, but tests within one process reuse the path, so TearDown has to delete it.
class ThrottleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("lanjian-throttle-" + std::to_string(getpid()) + ".db");
    store_ = open_store("sqlite:" + path_.string(), 4);
  }
  void TearDown() override {
    // The store closes before its files go. SQLite may leave the -wal and -shm files beside the
    // database, and remove just returns false for one that is absent.
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_.string() + suffix);
  }
  std::filesystem::path path_;
  std::unique_ptr<Store> store_;
};

TEST_F(ThrottleStore, RefusesPastTheLimitAndGivesBack) {
  Throttle t(*store_, "t", 2, std::chrono::hours(1));
  auto first = t.reserve("a");
  ASSERT_TRUE(first && t.reserve("a"));
  EXPECT_FALSE(t.reserve("a"));
  EXPECT_TRUE(t.reserve("b"));
  // Another throttle's keys are its own.
  EXPECT_TRUE(Throttle(*store_, "u", 2, std::chrono::hours(1)).reserve("a"));
  // Two of two places are taken; giving one back leaves one held, so the next reserve passes only
  // if the refused attempt above was not counted.
  t.release(*first);
  EXPECT_TRUE(t.reserve("a"));
  t.clear("a");
  EXPECT_TRUE(t.reserve("a") && t.reserve("a"));
}

TEST_F(ThrottleStore, OldEventsLeaveTheWindowAndTheTable) {
  Throttle t(*store_, "t", 1, std::chrono::milliseconds(20));
  ASSERT_TRUE(t.reserve("a"));
  EXPECT_FALSE(t.reserve("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(t.reserve("a"));
  // Forgotten events no longer count, whatever the window.
  ASSERT_TRUE(store_->add_event("k", 1, 0, 1000));
  EXPECT_FALSE(store_->add_event("k", 1, 0, 2000));
  // The event at 1000 blocks the one at 2000 under a limit of 1; forgetting up to 1500 drops it,
  // so 3000 passes.
  store_->forget_events(1500);
  EXPECT_TRUE(store_->add_event("k", 1, 0, 3000));
}

TEST_F(ThrottleStore, ParallelReservationsStopAtTheLimit) {
  Throttle t(*store_, "t", 5, std::chrono::hours(1));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      if (t.reserve("raced")) ++passed;
    });
  for (auto& th : threads) th.join();
  // Equality catches both a sixth reservation slipping through and a place wrongly refused.
  EXPECT_EQ(passed, 5);
}

}  // namespace
}  // namespace lanjian::cloud
