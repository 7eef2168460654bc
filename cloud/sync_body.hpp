// Reading the body of /api/sync into the merge's input: `days` (date key to word keys),
// `positions` ([entry index, version] pairs) and `reviews` (word key to review card), each
// checked and bounded (limits.hpp).
#pragma once

#include <string>

#include "fields.hpp"
#include "store.hpp"

namespace lanjian::cloud {

// The body read, or a Refusal thrown with the reason. The views of the result point into `text`
// or into the result's own texts, so `text` must outlive it.
SyncInput read_sync_body(const std::string& text);

// The two readers read_sync_body is made of. The fast one reads only the usual shape (nothing
// but `days`, `positions` and `reviews`, integers in range) and answers false on anything else, valid or
// not, leaving `body` in no useful state; the event reader reads every body and gives the same
// result as the fast one wherever that one answers true.
bool read_sync_body_fast(const std::string& text, SyncInput& body);
SyncInput read_sync_body_events(const std::string& text);

}  // namespace lanjian::cloud
