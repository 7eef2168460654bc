// The few operating-system calls of the host that neither Asio nor GTK make for it. The interface
// is the same on every platform; each platform adds one implementation file (os_posix.cpp here).
#pragma once

#include <cstddef>
#include <filesystem>

namespace lanjian::os {

// Keeps the descriptor out of processes the program starts (the web engine's helpers among them).
void close_on_exec(int fd);
// The same for every descriptor open now.
void close_on_exec_all();

// How many descriptors the process may hold open at once; 0 when there is no such limit.
std::size_t descriptor_limit();

// Keeps `folder` and everything in it private to the user: whatever the process creates from now
// on is readable by the user alone (umask), the folder is created so when missing, and what is
// already in it (from an earlier start, or another program) is made so too: folders 0700, files
// without any access for group and others. Symbolic links are left as they are and not followed.
void make_private(const std::filesystem::path& folder);

}  // namespace lanjian::os
