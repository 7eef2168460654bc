#include "examples_endpoint.hpp"

#include "file_service.hpp"
#include "limits.hpp"
#include "query.hpp"

namespace lanjian::server::detail {

// The query is read as the clip endpoint reads it; a headword without examples has no record and
// answers 404, like a word that is no headword at all.
void examples_endpoint(const Site& site, const RequestHeader& request, std::string_view query,
                       Decision& decision) {
  std::string word = first_form_value(query, "word");
  auto record = word.empty() ? std::nullopt : site.examples.find(word);
  if (!record) return plain_error(decision.response, http::status::not_found, kNotFound);
  serve_bytes(decision, request, site.examples_pack.substr(record->offset, record->length),
              kExamplesType, std::nullopt);
}

}  // namespace lanjian::server::detail
