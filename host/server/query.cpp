/*
 * Both entry points share one decoder, which copies plain runs whole and gives up on the first bad
 * escape. Query strings are split on the raw text and decoded afterwards, so "%26" or "%3D" stays
 * inside its name or value instead of acting as a separator.
 */
#include "query.hpp"

namespace lanjian::server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view raw, bool plus_is_space) {
  auto special = [plus_is_space](char c) { return c == '%' || (c == '+' && plus_is_space); };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t next = i;
    while (next < raw.size() && !special(raw[next])) ++next;
    out.append(raw.substr(i, next - i));  // the plain run up to the next escape
    if (next == raw.size()) break;
    if (raw[next] == '+') {
      out.push_back(' ');
      i = next + 1;
      continue;
    }
    // The bounds checks make a cut-off escape such as "%4" at the end count as malformed; "%2F"
    // gives 2 * 16 + 15 = 47, a slash.
    int hi = next + 1 < raw.size() ? hex_value(raw[next + 1]) : -1;
    int lo = next + 2 < raw.size() ? hex_value(raw[next + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = next + 3;
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_path(std::string_view raw) { return decode(raw, false); }

std::string first_form_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // Without "=", the whole pair is the name and its value is empty.
    auto name = decode(pair.substr(0, eq), true);
    if (!name) continue;
    auto value =
        decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) continue;
    // An empty value ends the search too: "k=&k=1" gives the same empty result as a missing key.
    if (*name == key) return *value;
  }
  return {};
}

}  // namespace lanjian::server
