// Byte ranges of a GET ("Range: bytes=..."), resolved against a resource of known size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lanjian::server {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // never 0; first + length <= the resource's size
};

enum class RangeOutcome {
  whole,       // no Range, or ranges that together exceed the resource: send it all with 200
  partial,     // one or more satisfiable ranges: 206
  invalid,     // malformed: 416 "invalid range"
  no_overlap,  // well formed but wholly beyond the resource: 416 with Content-Range "bytes */size"
};

struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::whole;
  std::vector<ByteRange> ranges;  // filled for partial only, in the order asked
};

// `header` is the Range field's value (empty when absent).
RangeRequest resolve_ranges(std::string_view header, std::uint64_t size);

}  // namespace lanjian::server
