/*
 * Works out the window's origin and the profile path purely from arguments, reading variables
 * through the caller's lookup.
 */
#include "window/placement.hpp"

namespace lanjian::window {

namespace {

// Plain division truncates towards zero, so negatives are shifted first: -3 gives -((3 + 1) / 2) =
// -2, not -1.
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

}  // namespace

Point centred_origin(Size screen, Size window) {
  return {floor_half(screen.width - window.width), floor_half(screen.height - window.height)};
}

std::filesystem::path profile_folder(const EnvironmentLookup& lookup) {
  auto set = [&](const char* name) -> std::optional<std::filesystem::path> {
    auto value = lookup(name);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(*value);
  };
  std::filesystem::path base;
  if (auto local = set("LOCALAPPDATA")) {
    base = *local;
  } else if (auto xdg = set("XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = set("HOME")) {
    base = *home / ".local" / "share";
  }
  // Joining onto an empty base adds no leading separator.
  return base / "LanJian" / "Profile";
}

}  // namespace lanjian::window
