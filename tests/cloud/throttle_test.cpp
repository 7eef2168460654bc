// The throttle's table in the process itself: what it forgets and what it keeps.
#include <gtest/gtest.h>

#include <thread>

#include "throttle.hpp"

namespace lanjian::cloud {
namespace {

TEST(Throttle, RefusesPastTheLimitAndGivesBack) {
  Throttle t(2, std::chrono::hours(1), 100);
  auto first = t.reserve("a");
  ASSERT_TRUE(first && t.reserve("a"));
  EXPECT_FALSE(t.reserve("a"));
  EXPECT_TRUE(t.reserve("b"));
  t.release("a", *first);
  EXPECT_TRUE(t.reserve("a"));
}

TEST(Throttle, TableStaysBounded) {
  Throttle t(5, std::chrono::hours(1), 100);
  // A given-back reservation leaves no empty entry behind.
  for (int i = 0; i < 1000; ++i) t.release("k" + std::to_string(i), *t.reserve("k" + std::to_string(i)));
  EXPECT_EQ(t.keys(), 0u);
  // A flood of new keys costs at most the table's bound, and the throttle keeps working.
  for (int i = 0; i < 1000; ++i) t.reserve("flood" + std::to_string(i));
  EXPECT_LE(t.keys(), 100u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.reserve("late"));
  EXPECT_FALSE(t.reserve("late"));
}

TEST(Throttle, OldEventsLeaveTheWindow) {
  Throttle t(1, std::chrono::milliseconds(20), 100);
  ASSERT_TRUE(t.reserve("a"));
  EXPECT_FALSE(t.reserve("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(t.reserve("a"));
}

}  // namespace
}  // namespace lanjian::cloud
