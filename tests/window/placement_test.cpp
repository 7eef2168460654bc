/*
 * Checks two pure calculations through tables of cases: where a window of the initial size starts
 * on a given screen, and which folder holds the profile. The environment comes from a map in each
 * case, so the process's real variables play no part.
 */
#include "window/placement.hpp"

#include <gtest/gtest.h>

#include <map>

namespace lanjian::window {
namespace {

TEST(CentredOrigin, HalvesRoundTowardsMinusInfinity) {
  struct Case {
    Size screen;
    Point expected;
  };
  // The origins follow from an initial size of 1080 by 760: on 1920 by 1080, (1920 - 1080) / 2 =
  // 420 and (1080 - 760) / 2 = 160.
  const Case cases[] = {
      {{1920, 1080}, {420, 160}},
      {{1024, 768}, {-28, 4}},   // wider than the screen: starts left of it
      {{1081, 761}, {0, 0}},     // odd leftover of one pixel
      {{1023, 759}, {-29, -1}},  // -57 / 2 and -1 / 2 round down, not towards zero
      {{1080, 760}, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(centred_origin(c.screen, kInitialSize), c.expected)
        << c.screen.width << " x " << c.screen.height;
  }
}

TEST(ProfileFolder, FirstSetBaseWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/LanJian/Profile"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/LanJian/Profile"},
      {{{"HOME", "/h"}}, "/h/.local/share/LanJian/Profile"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/LanJian/Profile"},
      {{{"LOCALAPPDATA", "/l/"}}, "/l/LanJian/Profile"},
      {{}, "LanJian/Profile"},  // nothing set: relative to the working directory
  };
  for (const auto& c : cases) {
    // A missing name gives nullopt, but an empty value is passed on as it is, so profile_folder
    // itself has to skip it, as the fourth case expects.
    const auto folder = profile_folder([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(folder.lexically_normal(), c.expected.lexically_normal());
  }
}

}  // namespace
}  // namespace lanjian::window
