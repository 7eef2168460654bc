// Dates and times as text: one formatter for the date keys and the log's time stamps.
#pragma once

#include <ctime>
#include <string>

namespace lanjian::cloud {

enum class Zone { local, utc };

// `t` written with strftime's `format`, in the process's local time zone (TZ) or in UTC.
inline std::string format_time(std::time_t t, const char* format, Zone zone) {
  std::tm parts{};
  if (zone == Zone::utc)
    gmtime_r(&t, &parts);
  else
    localtime_r(&t, &parts);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &parts));
}

// A date key (YYYY-MM-DD).
inline constexpr const char* kDateKey = "%Y-%m-%d";

// Today's date key in the process's local time zone, set once at start-up.
inline std::string today_key() { return format_time(std::time(nullptr), kDateKey, Zone::local); }

}  // namespace lanjian::cloud
