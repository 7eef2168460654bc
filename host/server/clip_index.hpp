// A headword index: headword -> where its bytes lie in a pack (the clip index over the clip pack,
// the examples index over the examples pack).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lanjian::server {

struct ClipSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class ClipIndex {
 public:
  ClipIndex() = default;
  // Reads the index text. Unparsable text, or anything but an object, leaves the index empty;
  // an entry that is not two non-negative integers, or whose clip would reach past the end of
  // a pack of `pack_size` bytes, is left out, so no lookup can point outside the pack.
  static ClipIndex parse(std::string_view json, std::uint64_t pack_size);

  // Exact lookup: letter case, spaces and punctuation count.
  std::optional<ClipSpan> find(std::string_view headword) const;
  std::size_t size() const { return clips_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ClipSpan, Hash, std::equal_to<>> clips_;
};

}  // namespace lanjian::server
