/*
 * Maps names to members; adding a name again replaces the earlier member.
 */
#include "content_set.hpp"

namespace lanjian::server {

void ContentSet::add_view(std::string name, std::string_view bytes, std::optional<FileSpan> file) {
  members_.insert_or_assign(std::move(name), Member{bytes, file});
}

void ContentSet::add_copy(std::string name, std::string bytes) {
  // The view must be taken from the list's string, after the move: a short string may hold its
  // bytes inside the object, so a view of the parameter would dangle.
  const std::string& kept = owned_.emplace_back(std::move(bytes));
  members_.insert_or_assign(std::move(name), Member{std::string_view(kept), std::nullopt});
}

std::optional<std::string_view> ContentSet::find(std::string_view name) const {
  const Member* found = member(name);
  if (!found) return std::nullopt;
  return found->bytes;
}

const ContentSet::Member* ContentSet::member(std::string_view name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

}  // namespace lanjian::server
