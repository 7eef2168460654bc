// The file service: members of the web content set by name, with clean paths, content types and
// byte ranges (one range or multipart).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gate.hpp"

namespace lanjian::server::detail {

// Answers a GET of the stripped path `path` (the query only travels on in redirects).
void file_service(const Site& site, const RequestHeader& request, std::string_view path,
                  std::string_view query, Decision& decision);

// Answers a GET for `bytes` as a resource of its own, byte ranges included. `file`, when given,
// is where the same bytes lie in a file, so that a large stretch can be sent from there.
void serve_bytes(Decision& decision, const RequestHeader& request, std::string_view bytes,
                 std::string_view type, std::optional<FileSpan> file);

// Resolves "." and "..", collapses repeated slashes and drops a trailing slash; never climbs
// above the root.
std::string clean_path(std::string_view path);

// The Content-Type of a member, by the extension of its name.
std::string_view content_type_of(std::string_view name);

}  // namespace lanjian::server::detail
