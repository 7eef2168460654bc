// Byte ranges resolved against a resource's size, where the HTTP tests cannot reach.
#include <gtest/gtest.h>

#include "ranges.hpp"

namespace lanjian::test {
namespace {

TEST(ByteRanges, EmptyResourceHasNoSatisfiableRange) {
  using server::RangeOutcome;
  EXPECT_EQ(server::resolve_ranges("bytes=0-", 0).outcome, RangeOutcome::no_overlap);
  EXPECT_EQ(server::resolve_ranges("bytes=-5", 0).outcome, RangeOutcome::no_overlap);
  EXPECT_EQ(server::resolve_ranges("", 0).outcome, RangeOutcome::whole);
}

}  // namespace
}  // namespace lanjian::test
