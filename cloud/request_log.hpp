// The service's log on standard error: one line per answered request, and lines for what failed
// outside a request. Plain text by default, or one JSON object a line (--log-format json). A line
// never carries a body, a header's value or a token: bodies hold passwords and messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanjian::cloud {

enum class LogFormat { text, json };

// "text" or "json"; nullopt for anything else.
std::optional<LogFormat> parse_log_format(std::string_view name);
// Set once at start, before any thread logs.
void set_log_format(LogFormat format);

struct RequestLine {
  std::string id;      // the request id, as sent back in X-Request-Id
  std::string client;  // the address its throttles count it under
  std::string method;  // "-" when the request line was never complete
  std::string route;   // a path of the route table, or "other"
  int status = 0;
  double milliseconds = 0;  // from the complete head to the answer written
};

// "2026-12-31T23:59:59Z 127.0.0.1 POST /api/sync 200 12ms id=..." or
// {"time":...,"request_id":...,"client":...,"method":...,"route":...,"status":...,"duration_ms":...}
std::string format_request(const RequestLine& line, LogFormat format);
void log_request(const RequestLine& line);

// A failure or a notice outside the request lines ("lanjian-cloud: ..." in text; in JSON an
// object with "level" "error" and "message"); `request_id` ties it to a request when given.
void log_error(std::string_view message, std::string_view request_id = {});
// The same with "level" "warning": something an administrator should look at, not a failure.
void log_warning(std::string_view message);

}  // namespace lanjian::cloud
