// Friends and chat: /api/friends, /api/invite, /api/respond, /api/chat, /api/send.
#include <algorithm>
#include <limits>

#include "clock.hpp"
#include "routes.hpp"

namespace lanjian::cloud::routes {
namespace {

// The friend item `id` of the body, when the caller is one of its two sides.
FriendItem own_item(Context& c, const Caller& caller, const json& b) {
  auto item = c.store.friend_item(id_field(b, "id"));
  // An unknown id and an item between two other users get the same answer, so a caller cannot find
  // out which ids exist.
  if (!item || (item->sender != caller.user.id && item->recipient != caller.user.id))
    refuse(400, msg::kUnknownItem);
  return *item;
}

// Expects `me` to be one of the two sides, as own_item has checked; for any other id it would
// return the sender.
std::int64_t other_side(const FriendItem& item, std::int64_t me) {
  return item.sender == me ? item.recipient : item.sender;
}

// The accepted friend item of the body: chat is only between friends.
FriendItem friendship(Context& c, const Caller& caller, const json& b) {
  // Membership is checked first, so an outsider gets the unknown-item answer and never learns
  // whether the two are friends.
  auto item = own_item(c, caller, b);
  if (!item.accepted) refuse(403, msg::kNotFriends);
  return item;
}

}  // namespace

json friends(Context& c, const ApiRequest& r, const json&) {
  auto caller = authenticate(c, r);
  auto list = c.store.friends(caller.user.id);
  const std::int64_t me = caller.user.id;
  // Requests waiting for this user first, then friends by name, then requests it sent.
  auto group = [me](const FriendView& v) {
    // Accepted is tested first, since a friend's item still names its sender. For me = 7: accepted
    // from 7 gives 1, pending from 7 gives 2, pending from 9 gives 0.
    return v.item.accepted ? 1 : v.item.sender == me ? 2 : 0;
  };
  std::stable_sort(list.begin(), list.end(), [&](const FriendView& a, const FriendView& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    return name_key(a.other_name) < name_key(b.other_name);
  });
  json items = json::array();
  for (const auto& v : list) {
    items.push_back({{"id", v.item.id},
                     {"name", v.other_name},
                     {"sender", std::to_string(v.item.sender)},
                     {"accepted", v.item.accepted},
                     {"unread", v.unread}});
  }
  return {{"items", std::move(items)}};
}

json invite(Context& c, const ApiRequest& r, const json& b) {
  auto caller = authenticate(c, r);
  std::string name = trim(string_field(b, "name"));
  // Every request counts, refused or not: a refusal tells whether a name exists.
  limit(c.invites, std::to_string(caller.user.id), msg::kTooManyInvites);
  std::optional<User> other;
  // A name that breaks the rules skips the store and ends in the same refusal as an unknown or
  // disabled user.
  if (valid_name(name)) other = c.store.user_by_name(name_key(name));
  if (!other || other->disabled) refuse(400, msg::kUnknownUser);
  if (other->id == caller.user.id) refuse(400, msg::kInviteSelf);
  // The blank keeps pairs apart: 1 and 23 give "1 23", 12 and 3 give "12 3". The key has a
  // direction, so invitations the other way count separately.
  limit(c.pair_invites, std::to_string(caller.user.id) + " " + std::to_string(other->id),
        msg::kTooManyInvites);
  if (c.store.invite(caller.user.id, other->id, now_ms()) == Outcome::taken)
    refuse(409, msg::kAlreadyLinked);
  return json::object();
}

json respond(Context& c, const ApiRequest& r, const json& b) {
  auto caller = authenticate(c, r);
  const std::string& action = string_field(b, "action");
  // With any other word refused here, the else branch below can only mean "remove".
  if (action != "accept" && action != "remove") refuse(400, msg::kBadAction);
  auto item = own_item(c, caller, b);
  if (action == "accept") {
    if (item.accepted) refuse(409, msg::kAlreadyFriends);
    // The caller is one of the two sides, so this stops the sender from accepting their own
    // request.
    if (item.recipient != caller.user.id) refuse(403, msg::kAcceptOwn);
    c.store.accept(item.id);
  } else {
    // Either side may do this in either state: it ends a friendship, declines a request or
    // withdraws one.
    c.store.remove_friend(item.id);
  }
  return json::object();
}

json chat(Context& c, const ApiRequest& r, const json& b) {
  auto caller = authenticate(c, r);
  auto item = friendship(c, caller, b);
  // Stays empty when "before" is absent or null; 0, a negative number, 1.5 or a text is refused.
  std::optional<std::int64_t> before;
  if (auto it = b.find("before"); it != b.end() && !it->is_null()) {
    before = integer(*it, 1, std::numeric_limits<std::int64_t>::max());
    if (!before) refuse(400, field_error("before"));
  }
  std::int64_t other = other_side(item, caller.user.id);
  auto page = c.store.chat(caller.user.id, other, before, limits::kChatPage);
  json items = json::array();
  for (const auto& m : page.items) {
    items.push_back(
        {{"id", m.id}, {"sender", std::to_string(m.sender)}, {"body", m.body}, {"ts", m.ts}});
  }
  // "today" is the friend's day count, not the caller's.
  return {{"today", c.store.day_count(other, today_key())},
          {"items", std::move(items)},
          {"more", page.more}};
}

json send(Context& c, const ApiRequest& r, const json& b) {
  auto caller = authenticate(c, r);
  auto item = friendship(c, caller, b);
  std::string text = trim(string_field(b, "text"));
  // Counted after trimming and in characters, not bytes: "é" is 1, though UTF-8 takes two bytes
  // for it.
  auto n = characters(text);
  if (n < limits::kMessageMin || n > limits::kMessageMax || text.find('\0') != std::string::npos)
    refuse(400, msg::kBadMessage);
  // Counted only after the text has passed, so a refused text uses up none of the sender's
  // allowance, unlike a refused name in invite.
  limit(c.messages, std::to_string(caller.user.id), msg::kTooManyMessages);
  auto id = c.store.add_message(caller.user.id, other_side(item, caller.user.id), text, now_ms());
  return {{"id", id}};
}

}  // namespace lanjian::cloud::routes
