/*
 * Answers each call from ordered maps, keyed by id for accounts, records, friendships, events and
 * messages and by text for names and tokens. names_ is an index into users_, so creating or
 * renaming an account has to change both together. Accounts, friendships, events and messages draw
 * ids from the one counter next_id_, so walking a map by id is walking it in order of creation,
 * which the chat pages rely on. Nothing locks, so calls must come one at a time.
 */
#include "memory_store.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "limits.hpp"
#include "merge.hpp"

namespace lanjian::cloud::fuzz {

std::optional<User> MemoryStore::user_by_name(std::string_view name_key) {
  auto it = names_.find(name_key);
  if (it == names_.end()) return std::nullopt;
  return users_.at(it->second);
}

std::optional<User> MemoryStore::user_by_id(std::int64_t id) {
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> MemoryStore::create_user(std::string_view name,
                                                     std::string_view name_key,
                                                     std::string_view password_hash, std::int64_t) {
  // Checked before an id is drawn, so a taken name leaves the store and the counter untouched.
  if (names_.count(name_key)) return std::nullopt;
  std::int64_t id = next_id_++;
  users_[id] = User{id, std::string(name), std::string(password_hash), false};
  names_.emplace(std::string(name_key), id);
  return id;
}

Outcome MemoryStore::rename(std::int64_t user, std::string_view name, std::string_view name_key) {
  auto it = names_.find(name_key);
  // A key held by the same account is no clash, so a change that only alters the displayed
  // spelling goes through.
  if (it != names_.end() && it->second != user) return Outcome::taken;
  // The old key goes before the new one is added: in the other order this would erase the new key
  // too, as both map to the same user.
  std::erase_if(names_, [&](const auto& n) { return n.second == user; });
  names_.emplace(std::string(name_key), user);
  users_.at(user).name = name;
  return Outcome::ok;
}

// keep_token is compared with the keys of tokens_, so it must be the stored hash and not the token
// itself. Other tokens of the account end here, and an unknown user throws from at().
void MemoryStore::set_password(std::int64_t user, std::string_view password_hash,
                               std::string_view keep_token) {
  users_.at(user).password_hash = password_hash;
  std::erase_if(tokens_,
                [&](const auto& t) { return t.second.first == user && t.first != keep_token; });
}

void MemoryStore::set_disabled(std::int64_t user, bool disabled) {
  users_.at(user).disabled = disabled;
  if (!disabled) std::erase_if(tokens_, [&](const auto& t) { return t.second.first == user; });
}

std::vector<User> MemoryStore::users() {
  std::vector<User> out;
  // The list carries an empty password hash, unlike the single lookups, which return the whole
  // account.
  for (const auto& [id, u] : users_) out.push_back(User{u.id, u.name, "", u.disabled});
  return out;
}

void MemoryStore::add_token(std::string_view token_hash, std::int64_t user, std::int64_t now_ms) {
  tokens_[std::string(token_hash)] = {user, now_ms};
}

std::optional<User> MemoryStore::user_by_token(std::string_view token_hash, std::int64_t now_ms) {
  auto it = tokens_.find(token_hash);
  if (it == tokens_.end()) return std::nullopt;
  // Expiry slides: a successful lookup sets the renewal time to now, so a token lapses only after
  // a full lifetime without use. One renewed exactly a lifetime ago still passes.
  auto lifetime = std::chrono::milliseconds(limits::kTokenLifetime).count();
  const User& u = users_.at(it->second.first);
  if (it->second.second < now_ms - lifetime) return std::nullopt;
  it->second.second = now_ms;
  return u;
}

void MemoryStore::delete_token(std::string_view token_hash) {
  // Found first and erased by iterator, since std::map's erase by key does not take a string_view
  // here, while find does through std::less<>.
  if (auto it = tokens_.find(token_hash); it != tokens_.end()) tokens_.erase(it);
}

SyncResult MemoryStore::state(std::int64_t user) const {
  auto it = records_.find(user);
  if (it != records_.end()) return it->second;
  SyncResult empty;
  // An account that never synced still gets kBooks positions, so callers can count on the length.
  empty.positions.assign(limits::kBooks, Position{});
  return empty;
}

SyncResult MemoryStore::sync(std::int64_t user, const SyncInput& sent) {
  SyncResult out = state(user);
  Changes changes = merge(out, sent);
  // The merge works on a copy, and returning here leaves the stored record as it was. A merge that
  // adds nothing is stored whatever its size.
  if (changes.grows() && answer_record_bytes(out) > limits::kMaxAnswerRecordBytes) {
    out.full = true;
    return out;
  }
  records_[user] = out;
  return out;
}

std::size_t MemoryStore::day_count(std::int64_t user, std::string_view date) {
  SyncResult s = state(user);
  StoredDay* d = find_day(s, date);
  std::size_t n = 0;
  if (d) for_each_word_key(d->keys, [&](std::string_view) { ++n; });
  return n;
}

Outcome MemoryStore::invite(std::int64_t from, std::int64_t to, std::int64_t) {
  // The pair is compared without direction: after 3 invites 5, an invitation from 5 to 3 is taken
  // as well, accepted or not.
  for (const auto& [id, f] : friends_)
    if (std::minmax(f.sender, f.recipient) == std::minmax(from, to)) return Outcome::taken;
  std::int64_t id = next_id_++;
  friends_[id] = FriendItem{id, from, to, false};
  return Outcome::ok;
}

std::optional<FriendItem> MemoryStore::friend_item(std::int64_t id) {
  auto it = friends_.find(id);
  if (it == friends_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::accept(std::int64_t id) { friends_.at(id).accepted = true; }

void MemoryStore::remove_friend(std::int64_t id) { friends_.erase(id); }

std::vector<FriendView> MemoryStore::friends(std::int64_t user) {
  std::vector<FriendView> out;
  for (const auto& [id, f] : friends_) {
    if (f.sender != user && f.recipient != user) continue;
    std::int64_t other = f.sender == user ? f.recipient : f.sender;
    FriendView v{f, users_.at(other).name, 0};
    // Unread messages are counted only once the friendship is accepted; a pending one shows 0.
    if (f.accepted)
      for (const auto& [mid, m] : messages_)
        v.unread += m.recipient == user && m.m.sender == other && !m.read;
    out.push_back(v);
  }
  return out;
}

std::optional<std::int64_t> MemoryStore::add_event(std::string_view key, int limit,
                                                   std::int64_t since_ms, std::int64_t now_ms) {
  int counted = 0;
  // The window is open at its start: an event at exactly since_ms no longer counts. With limit 3,
  // three counted events refuse the fourth, and a refused one is not recorded.
  for (const auto& [id, e] : events_) counted += e.key == key && e.at > since_ms;
  if (counted >= limit) return std::nullopt;
  std::int64_t id = next_id_++;
  events_[id] = Event{std::string(key), now_ms};
  return id;
}

void MemoryStore::remove_event(std::int64_t id) { events_.erase(id); }

void MemoryStore::clear_events(std::string_view key) {
  std::erase_if(events_, [&](const auto& e) { return e.second.key == key; });
}

void MemoryStore::forget_events(std::int64_t before_ms) {
  std::erase_if(events_, [&](const auto& e) { return e.second.at < before_ms; });
}

std::int64_t MemoryStore::add_message(std::int64_t sender, std::int64_t recipient,
                                      std::string_view body, std::int64_t ts) {
  std::int64_t id = next_id_++;
  messages_[id] = StoredMessage{Message{id, sender, std::string(body), ts}, recipient, false};
  return id;
}

ChatPage MemoryStore::chat(std::int64_t reader, std::int64_t other,
                           std::optional<std::int64_t> before, int page_size) {
  // Pointers into the map, so that marking as read below changes the stored messages.
  std::vector<StoredMessage*> pair;
  for (auto& [id, m] : messages_) {
    bool between = (m.m.sender == reader && m.recipient == other) ||
                   (m.m.sender == other && m.recipient == reader);
    if (between && (!before || id < *before)) pair.push_back(&m);
  }
  ChatPage page;
  page.more = pair.size() > static_cast<std::size_t>(page_size);
  // Takes the newest messages, oldest first. With ids 4, 5, 7 and a page of 2, the page is 5, 7
  // and more is true; asking again before 5 gives 4. The min keeps a short chat from stepping in
  // front of begin().
  auto first = pair.end() - std::min<std::ptrdiff_t>(page_size, std::ssize(pair));
  for (auto it = first; it != pair.end(); ++it) {
    page.items.push_back((*it)->m);
    // Only messages on this page addressed to the reader become read, which lowers the unread
    // count in friends().
    if ((*it)->recipient == reader) (*it)->read = true;
  }
  return page;
}

}  // namespace lanjian::cloud::fuzz
