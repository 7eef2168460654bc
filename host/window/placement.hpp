// Platform-neutral rules of the main window: where it opens and where the web engine keeps the
// page's data.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "window/window.hpp"

namespace lanjian::window {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Top-left corner of a window of size `window` centred on a screen of size `screen`: each half is
// rounded towards minus infinity, so a window wider than the screen starts left of it.
Point centred_origin(Size screen, Size window);

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The profile folder: LOCALAPPDATA when set, else XDG_DATA_HOME, else $HOME/.local/share, joined
// with LanJian/Profile. Empty values count as unset; with none of them the folder is the relative
// path LanJian/Profile under the working directory.
std::filesystem::path profile_folder(const EnvironmentLookup& lookup);

// The profile folder over the process's environment: the rule above on Linux (profile_posix.cpp);
// on Windows LOCALAPPDATA alone, read as UTF-16 (window_win32.cpp).
std::filesystem::path profile_folder();

}  // namespace lanjian::window
