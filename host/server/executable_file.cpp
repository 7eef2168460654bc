#include "executable_file.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace lanjian::server {
namespace {

// The executable's own file, open for the life of the process. /proc/self/exe names the file
// that is mapped, even when the path has since been replaced or removed.
class ExecutableFile {
 public:
  ExecutableFile() : fd_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)) {}
  ~ExecutableFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ExecutableFile(const ExecutableFile&) = delete;
  ExecutableFile& operator=(const ExecutableFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Search {
  const char* begin;
  std::size_t size;
  std::optional<std::uint64_t> offset;
};

int find_in_program(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  // The first object reported is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    auto start = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    const char* file_end = start + segment.p_filesz;  // bytes past p_filesz are not in the file
    if (search->begin >= start && search->begin + search->size <= file_end) {
      search->offset = segment.p_offset + static_cast<std::uint64_t>(search->begin - start);
      break;
    }
  }
  return 1;  // stop after the program
}

bool file_matches(int fd, std::uint64_t offset, std::string_view bytes) {
  // Compare both ends; a file that differs from what is mapped is never used.
  char buffer[64];
  for (std::size_t at :
       {std::size_t{0}, bytes.size() > sizeof buffer ? bytes.size() - sizeof buffer : 0}) {
    std::size_t n = std::min(sizeof buffer, bytes.size() - at);
    if (::pread(fd, buffer, n, static_cast<off_t>(offset + at)) != static_cast<ssize_t>(n) ||
        std::memcmp(buffer, bytes.data() + at, n) != 0)
      return false;
  }
  return true;
}

}  // namespace

std::optional<FileSpan> executable_file_span(std::string_view bytes) {
  static const ExecutableFile file;
  if (file.fd() < 0 || bytes.empty()) return std::nullopt;
  Search search{bytes.data(), bytes.size(), std::nullopt};
  dl_iterate_phdr(find_in_program, &search);
  if (!search.offset || !file_matches(file.fd(), *search.offset, bytes)) return std::nullopt;
  return FileSpan{file.fd(), *search.offset};
}

}  // namespace lanjian::server
