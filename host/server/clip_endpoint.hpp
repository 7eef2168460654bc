// The clip endpoint: GET /voice?word=<headword> answers that headword's clip out of the pack as an
// MP3 resource of its own, byte ranges included.
#pragma once

#include <string_view>

#include "gate.hpp"

namespace lanjian::server::detail {

void clip_endpoint(const Site& site, const RequestHeader& request, std::string_view query,
                   Decision& decision);

}  // namespace lanjian::server::detail
