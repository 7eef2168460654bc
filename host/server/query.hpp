// Percent-decoding of request paths and form-data query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanjian::server {

// Decodes %XX escapes of a path ("+" stays a plus). Nothing when an escape is malformed.
std::optional<std::string> decode_path(std::string_view raw);

// The first value of `key` in a query string read as form data: pairs separated by "&", "+" read
// as a space, percent escapes decoded. A pair with a bad escape or a raw ";" is skipped. Empty
// when the key does not occur.
std::string first_form_value(std::string_view query, std::string_view key);

}  // namespace lanjian::server
