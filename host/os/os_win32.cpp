#include "os.hpp"

#include <system_error>

namespace lanjian::os {

// Windows hands a child only the handles marked inheritable, and only when the creator asks for
// inheritance; the server marks its sockets itself (server/os_win32.cpp: keep_from_children), as
// their handles are no descriptors.
void close_on_exec(int) {}
void close_on_exec_all() {}

// Windows sets no per-process limit on open sockets or handles that matters here.
std::size_t descriptor_limit() { return 0; }

// A folder under the user's LOCALAPPDATA inherits the user's own access rights; it is created
// when missing.
void make_private(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

}  // namespace lanjian::os
