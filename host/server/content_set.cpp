#include "content_set.hpp"

namespace lanjian::server {

void ContentSet::add_view(std::string name, std::string_view bytes) {
  members_.insert_or_assign(std::move(name), bytes);
}

void ContentSet::add_copy(std::string name, std::string bytes) {
  const std::string& kept = owned_.emplace_back(std::move(bytes));
  members_.insert_or_assign(std::move(name), std::string_view(kept));
}

std::optional<std::string_view> ContentSet::find(std::string_view name) const {
  auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lanjian::server
