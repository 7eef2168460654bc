// The examples endpoint: GET /examples?word=<headword> answers that headword's example sentences
// and phrases, one JSON record cut out of the examples pack.
#pragma once

#include <string_view>

#include "gate.hpp"

namespace lanjian::server::detail {

void examples_endpoint(const Site& site, const RequestHeader& request, std::string_view query,
                       Decision& decision);

}  // namespace lanjian::server::detail
