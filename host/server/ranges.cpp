/*
 * Walks the comma-separated elements once, cutting each range to the resource's size and noting
 * those that lie past the end. One malformed element rejects the whole header, even after good
 * ones, while an unsatisfiable one is dropped as long as another range remains. The outcome is
 * settled only after the last element.
 */
#include "ranges.hpp"

#include <charconv>
#include <optional>

namespace lanjian::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only: HTTP allows no sign, no spaces inside, and we refuse what overflows.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeRequest resolve_ranges(std::string_view header, std::uint64_t size) {
  RangeRequest result;
  if (header.empty()) return result;
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched exactly, case included, so "Bytes=0-1" is invalid.
  if (header.substr(0, kUnit.size()) != kUnit) return {RangeOutcome::invalid, {}};

  bool beyond = false;  // a well-formed range that lies wholly past the end
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view element = trim(rest.substr(0, comma));
    // Empty elements are skipped: "bytes=0-1,,5-6" yields two ranges.
    if (!element.empty()) {
      std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::invalid, {}};
      std::string_view first_text = trim(element.substr(0, dash));
      std::string_view last_text = trim(element.substr(dash + 1));
      ByteRange range;
      if (first_text.empty()) {
        // "-N": the last N bytes.
        auto suffix = parse_count(last_text);
        if (!suffix) return {RangeOutcome::invalid, {}};
        if (*suffix == 0 || size == 0) {
          beyond = true;  // a zero-length suffix selects nothing
        } else {
          // For a size of 1000, "-200" becomes first 800, length 200; "-5000" becomes the whole
          // resource.
          std::uint64_t n = *suffix > size ? size : *suffix;
          range = {size - n, n};
          result.ranges.push_back(range);
        }
      } else {
        auto first = parse_count(first_text);
        if (!first) return {RangeOutcome::invalid, {}};
        std::optional<std::uint64_t> last;
        if (!last_text.empty()) {
          last = parse_count(last_text);
          // Tested before the size, so "5-2" is malformed even where 5 lies past the end.
          if (!last || *last < *first) return {RangeOutcome::invalid, {}};
        }
        // Also catches a size of 0, which keeps size - 1 below from wrapping.
        if (*first >= size) {
          beyond = true;
        } else {
          // The last position is inclusive: "900-2000" of 1000 bytes ends at 999, length 100.
          std::uint64_t end = (!last || *last >= size) ? size - 1 : *last;
          result.ranges.push_back({*first, end - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (result.ranges.empty()) {
    // "bytes=" alone, or nothing but empty elements, is malformed.
    return {beyond ? RangeOutcome::no_overlap : RangeOutcome::invalid, {}};
  }
  std::uint64_t total = 0;
  for (const ByteRange& r : result.ranges) total += r.length;
  // Overlaps count twice: "0-599,500-999" of 1000 bytes totals 1100 and is answered whole, while
  // "0-999" totals exactly 1000 and stays partial.
  if (total > size) return {RangeOutcome::whole, {}};
  result.outcome = RangeOutcome::partial;
  return result;
}

}  // namespace lanjian::server
