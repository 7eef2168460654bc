// Fuzzes the Range header against resources of every small size: each range it grants lies
// inside the resource and is not empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ranges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the resource's size, the rest is the header's value.
  const std::uint64_t resource = data[0] == 255 ? std::uint64_t{1} << 40 : data[0];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  const lanjian::server::RangeRequest request = lanjian::server::resolve_ranges(header, resource);
  if (request.outcome != lanjian::server::RangeOutcome::partial) {
    if (!request.ranges.empty()) std::abort();
    return 0;
  }
  if (request.ranges.empty()) std::abort();
  std::uint64_t total = 0;
  for (const lanjian::server::ByteRange& range : request.ranges) {
    if (range.length == 0 || range.first >= resource || range.length > resource - range.first)
      std::abort();
    total += range.length;
  }
  // Ranges that together exceed the resource are answered whole, never as parts.
  if (total > resource) std::abort();
  return 0;
}
