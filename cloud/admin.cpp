// Administration, for the account holding the --admin name: /api/admin/users, /api/admin/status.
#include "routes.hpp"

namespace lanjian::cloud::routes {

// A missing or unknown token is refused with 401 inside authenticate(), before the administrator
// test; a valid token of another account gets 403.
Caller require_admin(Context& c, const ApiRequest& r) {
  auto caller = authenticate(c, r);
  if (!c.is_admin(caller.user)) refuse(403, msg::kNotAdmin);
  return caller;
}

json admin_users(Context& c, const ApiRequest& r, const json&) {
  require_admin(c, r);
  json users = json::array();
  for (const auto& u : c.store.users()) {
    users.push_back({{"id", std::to_string(u.id)},
                     {"name", u.name},
                     {"admin", c.is_admin(u)},
                     {"disabled", u.disabled}});
  }
  return {{"users", std::move(users)}};
}

json admin_status(Context& c, const ApiRequest& r, const json& b) {
  require_admin(c, r);
  auto id = id_field(b, "id");
  auto it = b.find("disabled");
  // Refused rather than defaulted: a request without a real true or false must not change the
  // account.
  if (it == b.end() || !it->is_boolean()) refuse(400, field_error("disabled"));
  auto u = c.store.user_by_id(id);
  if (!u) refuse(400, msg::kUnknownUser);
  // authenticate() refuses disabled accounts, so disabling the administrator would shut these
  // calls to everyone.
  if (c.is_admin(*u)) refuse(400, msg::kDisableAdmin);
  c.store.set_disabled(id, it->get<bool>());
  return json::object();
}

}  // namespace lanjian::cloud::routes
