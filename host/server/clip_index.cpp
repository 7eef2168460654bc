/*
 * Builds the headword map from JSON, skipping bad entries one by one, and answers lookups from it.
 */
#include "clip_index.hpp"

#include <nlohmann/json.hpp>

namespace lanjian::server {

ClipIndex ClipIndex::parse(std::string_view json, std::uint64_t pack_size) {
  ClipIndex index;
  // With exceptions off, bad text yields a discarded value, which is no object.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return index;
  index.clips_.reserve(doc.size());
  for (auto& [headword, entry] : doc.items()) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() ||
        !entry[1].is_number_unsigned())
      continue;
    std::uint64_t offset = entry[0].get<std::uint64_t>();
    std::uint64_t length = entry[1].get<std::uint64_t>();
    // Subtracts because offset + length could wrap around. In a pack of 100 bytes, offset 90
    // allows length 10 but not 11.
    if (offset > pack_size || length > pack_size - offset) continue;
    index.clips_.emplace(headword, ClipSpan{offset, length});
  }
  return index;
}

std::optional<ClipSpan> ClipIndex::find(std::string_view headword) const {
  auto it = clips_.find(headword);
  if (it == clips_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lanjian::server
