/*
 * Formats log lines as text or JSON and writes them to standard error. Request lines go through
 * format_request, other notices through log_other, and both end in write_line. The format is a
 * process-wide setting read without a lock, so it has to be set before other threads log.
 */
#include "request_log.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace lanjian::cloud {
namespace {

LogFormat g_format = LogFormat::text;

// UTC with milliseconds in JSON (log processors sort by it), whole seconds in text.
std::string utc_now(bool millis) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The _r form fills the caller's struct; plain gmtime shares one buffer between threads.
  gmtime_r(&t, &tm);
  char out[40];
  std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Padded to three digits so that times sort as text: 7 ms is written ".007". The seconds come
    // from the same clock reading.
    n += std::snprintf(out + n, sizeof out - n, ".%03d", static_cast<int>(ms % 1000));
  }
  return std::string(out, n) + "Z";
}

void write_line(std::string line) {
  // One write per line, so lines of concurrent requests never interleave.
  line += '\n';
  // The result is dropped: a failed write goes unreported and the caller carries on.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void log_other(const char* level, std::string_view message, std::string_view request_id) {
  if (g_format == LogFormat::json) {
    // The ordered type keeps the fields in the order written here; nlohmann's default json sorts
    // them by name.
    nlohmann::ordered_json j = {{"time", utc_now(true)}, {"level", level}, {"message", message}};
    if (!request_id.empty()) j["request_id"] = request_id;
    return write_line(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  std::string line = "lanjian-cloud: ";
  line += message;
  if (!request_id.empty()) line += std::string(" (request ") + std::string(request_id) + ")";
  write_line(std::move(line));
}

}  // namespace

// The match is exact, so "JSON" gives nullopt.
std::optional<LogFormat> parse_log_format(std::string_view name) {
  if (name == "text") return LogFormat::text;
  if (name == "json") return LogFormat::json;
  return std::nullopt;
}

void set_log_format(LogFormat format) { g_format = format; }

std::string format_request(const RequestLine& l, LogFormat format) {
  if (format == LogFormat::json) {
    // The duration is rounded to three decimals by scaling: 12.34567 becomes 12345.67, then 12346,
    // then 12.346.
    nlohmann::ordered_json j = {{"time", utc_now(true)},
                                {"request_id", l.id},
                                {"client", l.client},
                                {"method", l.method},
                                {"route", l.route},
                                {"status", l.status},
                                {"duration_ms", std::round(l.milliseconds * 1000) / 1000}};
    // Invalid UTF-8 (a method is bytes the client chose) is replaced rather than thrown on.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // Text shows whole milliseconds, halves rounded up: 12.5 prints as 13ms and 0.4 as 0ms.
  return utc_now(false) + " " + l.client + " " + l.method + " " + l.route + " " +
         std::to_string(l.status) + " " + std::to_string(std::lround(l.milliseconds)) +
         "ms id=" + l.id;
}

void log_request(const RequestLine& line) { write_line(format_request(line, g_format)); }

void log_error(std::string_view message, std::string_view request_id) {
  log_other("error", message, request_id);
}

// Passes an empty request id, which leaves that field out of the line.
void log_warning(std::string_view message) { log_other("warning", message, {}); }

}  // namespace lanjian::cloud
