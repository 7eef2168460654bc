/*
 * Looks the query's word up in the clip index and passes its slice of the pack to serve_bytes,
 * which handles the ranges.
 */
#include "clip_endpoint.hpp"

#include "file_service.hpp"
#include "limits.hpp"
#include "query.hpp"

namespace lanjian::server::detail {

void clip_endpoint(const Site& site, const RequestHeader& request, std::string_view query,
                   Decision& decision) {
  std::string word = first_form_value(query, "word");
  auto clip = word.empty() ? std::nullopt : site.clips.find(word);
  if (!clip) return plain_error(decision.response, http::status::not_found, kNotFound);
  std::optional<FileSpan> file;
  // Clip offsets count from the pack's start: 200 in a pack at file offset 1000 gives 1200.
  if (site.pack_file) file = FileSpan{site.pack_file->fd, site.pack_file->offset + clip->offset};
  serve_bytes(decision, request, site.pack.substr(clip->offset, clip->length), "audio/mpeg", file);
}

}  // namespace lanjian::server::detail
