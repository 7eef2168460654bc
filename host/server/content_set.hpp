// The web content set: a flat, read-only set of files addressed by name.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lanjian::server {

// Where a member's bytes also lie in a file (for the embedded set, the executable itself), so that
// large answers can be sent by the kernel from the page cache instead of being copied through
// the process.
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;  // of the member's first byte
};

class ContentSet {
 public:
  struct Member {
    std::string_view bytes;
    std::optional<FileSpan> file;
  };

  // Adds a member whose bytes live elsewhere and outlive the set (the embedded members).
  void add_view(std::string name, std::string_view bytes, std::optional<FileSpan> file = {});
  // Adds a member whose bytes the set keeps (test fixtures).
  void add_copy(std::string name, std::string bytes);
  // The member's bytes, or nothing when the set has no member of that name.
  std::optional<std::string_view> find(std::string_view name) const;
  // The same with the member's file span, when it has one.
  const Member* member(std::string_view name) const;

 private:
  std::map<std::string, Member, std::less<>> members_;
  std::list<std::string> owned_;  // a list, so adding never moves bytes already handed out
};

}  // namespace lanjian::server
