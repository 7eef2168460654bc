/*
 * Marks descriptors close-on-exec, reads the open-file limit and closes a folder to other users.
 * Failing system calls are not reported to the caller.
 */
#include "os.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace lanjian::os {

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_on_exec_all() {
  // Starts at 3, which leaves the standard streams 0 to 2 inheritable. When the call fails, the
  // loop below marks descriptors one at a time.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);  // kernels before 5.11
  for (int fd = 3; fd < limit; ++fd) close_on_exec(fd);
}

std::size_t descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(files.rlim_cur);
}

void make_private(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  ::umask(077);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder's mode is replaced, while a file only loses bits: 0644 becomes 0600 and 0755 becomes
  // 0700. A status from symlink_status describes a link itself, so links match neither branch.
  auto fix = [](const fs::path& path, const fs::file_status& status) {
    std::error_code ignored;
    if (fs::is_directory(status))
      fs::permissions(path, fs::perms::owner_all, ignored);
    else if (fs::is_regular_file(status))
      fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                      ignored);
  };
  fix(folder, fs::symlink_status(folder, ec));
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    fix(it->path(), it->symlink_status(ec));
}

}  // namespace lanjian::os
