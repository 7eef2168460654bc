// Accounts and sessions: /api/info, /api/register, /api/login, /api/logout, /api/profile, and
// the bearer-token check every signed-in call starts with.
#include "routes.hpp"
#include "secrets.hpp"

namespace lanjian::cloud::routes {
namespace {

json signed_in(const User& u, const std::string& token, bool admin) {
  return {{"token", token}, {"name", u.name}, {"id", std::to_string(u.id)}, {"admin", admin}};
}

json issue_token(Context& c, const User& u) {
  std::string token = new_token();
  c.store.add_token(*token_hash(token), u.id, now_ms());
  return signed_in(u, token, c.is_admin(u));
}

// The throttles of one password check against a name. A name that cannot be an account's is
// counted under the address alone, so it never adds a key of the caller's choosing.
std::vector<std::pair<Throttle*, std::string>> attempt_keys(Context& c, const std::string& key,
                                                            bool valid, const std::string& client) {
  std::vector<std::pair<Throttle*, std::string>> keys;
  if (valid) keys.emplace_back(&c.failures_by_name, key + " " + client);
  keys.emplace_back(&c.failures_by_address, client);
  return keys;
}

}  // namespace

void limit(Throttle& throttle, const std::string& key, const char* message) {
  if (!throttle.reserve(key)) refuse(429, message);
}

Caller authenticate(Context& c, const ApiRequest& r) {
  std::string_view h = r.authorization;
  constexpr std::string_view kScheme = "bearer ";
  if (h.size() > kScheme.size() && name_key(h.substr(0, kScheme.size())) == kScheme) {
    auto hash = token_hash(trim(h.substr(kScheme.size())));
    if (hash) {
      if (auto u = c.store.user_by_token(*hash, now_ms())) {
        if (u->disabled) refuse(401, msg::kDisabled);
        return {std::move(*u), std::move(*hash)};
      }
    }
  }
  refuse(401, msg::kUnauthorized);
}

json info(Context&, const ApiRequest&, const json&) {
  return {{"service", "lanjian-cloud"}, {"books", limits::kBooks}};
}

json register_account(Context& c, const ApiRequest& r, const json& b) {
  std::string name = trim(string_field(b, "name"));
  const std::string& password = string_field(b, "password");
  if (!valid_name(name)) refuse(400, msg::kBadName);
  if (!valid_password(password)) refuse(400, msg::kBadPassword);
  // A taken name is refused before the costly hash; the insert still decides a race for it.
  if (c.store.user_by_name(name_key(name))) refuse(409, msg::kNameTaken);
  limit(c.registrations, r.client, msg::kTooManyRegistrations);
  std::string hash = hash_password(password);
  auto id = c.store.create_user(name, name_key(name), hash, now_ms());
  if (!id) refuse(409, msg::kNameTaken);
  return issue_token(c, User{*id, name, hash, false});
}

json login(Context& c, const ApiRequest& r, const json& b) {
  std::string name = trim(string_field(b, "name"));
  const std::string& password = string_field(b, "password");
  std::string key = name_key(name);
  bool valid = valid_name(name);
  Attempt attempt(attempt_keys(c, key, valid, r.client));
  std::optional<User> u;
  if (valid && utf16_length(password) <= limits::kPasswordMax) u = c.store.user_by_name(key);
  if (!u) {
    verify_nothing(password);
    attempt.failed();
    refuse(401, msg::kWrongLogin);
  }
  if (!verify_password(u->password_hash, password)) {
    attempt.failed();
    refuse(401, msg::kWrongLogin);
  }
  // Checked after the password, so a guesser learns nothing about the account's state.
  if (u->disabled) refuse(403, msg::kDisabled);
  c.failures_by_name.clear(key + " " + r.client);
  return issue_token(c, *u);
}

json logout(Context& c, const ApiRequest& r, const json&) {
  auto caller = authenticate(c, r);
  c.store.delete_token(caller.token_hash);
  return json::object();
}

json profile(Context& c, const ApiRequest& r, const json& b) {
  auto caller = authenticate(c, r);
  const std::string& current = string_field(b, "password");
  const std::string* new_name = optional_string(b, "name");
  const std::string* new_password = optional_string(b, "newPassword");
  if ((new_name == nullptr) == (new_password == nullptr)) refuse(400, msg::kProfileChoice);
  Attempt attempt(attempt_keys(c, name_key(caller.user.name), true, r.client));
  if (!verify_password(caller.user.password_hash, current)) {
    attempt.failed();
    refuse(403, msg::kWrongCurrent);
  }
  if (new_name) {
    std::string name = trim(*new_name);
    if (!valid_name(name)) refuse(400, msg::kBadName);
    // The administrator is the account holding the --admin name; renaming it away would
    // free that name for anyone to register.
    if (c.is_admin(caller.user) && name_key(name) != c.admin_key) refuse(400, msg::kAdminRename);
    // And the --admin name is taken by registering it, never by renaming to it: whoever held it
    // would become the administrator.
    if (!c.is_admin(caller.user) && !c.admin_key.empty() && name_key(name) == c.admin_key)
      refuse(409, msg::kNameTaken);
    if (c.store.rename(caller.user.id, name, name_key(name)) == Outcome::taken)
      refuse(409, msg::kNameTaken);
    return {{"name", name}};
  }
  if (!valid_password(*new_password)) refuse(400, msg::kBadPassword);
  c.store.set_password(caller.user.id, hash_password(*new_password), caller.token_hash);
  return {{"name", caller.user.name}};
}

}  // namespace lanjian::cloud::routes
