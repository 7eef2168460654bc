// Finds embedded bytes in the executable file, for sending them with sendfile.
#pragma once

#include <optional>
#include <string_view>

#include "content_set.hpp"

namespace lanjian::server {

// The span of the running executable's file that holds exactly `bytes`, or nothing when they lie
// in no file-backed part of the executable (or the file cannot be opened or does not match).
// Always nothing on Windows (os_win32.cpp).
std::optional<FileSpan> executable_file_span(std::string_view bytes);

}  // namespace lanjian::server
