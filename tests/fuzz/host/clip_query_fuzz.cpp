// Fuzzes the clip endpoint's query string (form data) and the path decoding: decoding never
// grows the text, and the headword found is looked up without reaching outside the pack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clip_index.hpp"
#include "query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lanjian::server::ClipIndex index =
      lanjian::server::ClipIndex::parse(R"({"April":[0,4],"zoom in on":[4,6],"a+b":[10,2]})", 12);
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const std::string word = lanjian::server::first_form_value(query, "word");
  if (word.size() > query.size()) std::abort();
  if (auto clip = index.find(word); clip && clip->offset + clip->length > 12) std::abort();
  if (auto path = lanjian::server::decode_path(query); path && path->size() > query.size())
    std::abort();
  return 0;
}
