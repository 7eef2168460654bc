// The web content set: a flat, read-only set of files addressed by name.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lanjian::server {

class ContentSet {
 public:
  // Adds a member whose bytes live elsewhere and outlive the set (the embedded members).
  void add_view(std::string name, std::string_view bytes);
  // Adds a member whose bytes the set keeps (test fixtures).
  void add_copy(std::string name, std::string bytes);
  // The member's bytes, or nothing when the set has no member of that name.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> members_;
  std::list<std::string> owned_;  // a list, so adding never moves bytes already handed out
};

}  // namespace lanjian::server
