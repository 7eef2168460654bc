// What the handlers of the service share, and the handlers of each route group: accounts and
// sessions (accounts.cpp), sync (sync.cpp), friends and chat (friends.cpp), administration
// (admin.cpp). The route table and the dispatch are in service.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "fields.hpp"
#include "limits.hpp"
#include "messages.hpp"
#include "service.hpp"
#include "store.hpp"
#include "throttle.hpp"

namespace lanjian::cloud::routes {

using nlohmann::json;

// The state every handler reads: the store, who the administrator is, and the throttles.
struct Context {
  Store& store;
  // The lower-case form of the --admin name; empty when there is no administrator.
  std::string admin_key;
  // Failed password checks per name and address ("name address"), and per address.
  Throttle failures_by_name{store, "failure", limits::kFailuresPerName, limits::kFailureWindow};
  Throttle failures_by_address{store, "failure-address", limits::kFailuresPerAddress,
                               limits::kFailureWindow};
  Throttle registrations{store, "register", limits::kRegistrationsPerAddress,
                         limits::kRegistrationWindow};
  // Friend requests per sender id, and per "sender recipient" pair of ids.
  Throttle invites{store, "invite", limits::kInvitesPerSender, limits::kInviteWindow};
  Throttle pair_invites{store, "invite-pair", limits::kInvitesPerPair, limits::kPairInviteWindow};
  Throttle messages{store, "message", limits::kMessagesPerSender, limits::kMessageWindow};

  bool is_admin(const User& u) const { return !admin_key.empty() && name_key(u.name) == admin_key; }
};

// The signed-in account of a call, and the stored form of the token it came with.
struct Caller {
  User user;
  std::string token_hash;
};

// Counts one call under `throttle` for `key`, or refuses it with 429 and `message`.
void limit(Throttle& throttle, const std::string& key, const char* message);

// The account of the request's bearer token; refuses with 401 without one.
Caller authenticate(Context& c, const ApiRequest& r);
// As authenticate, and refuses with 403 unless the account is the administrator.
Caller require_admin(Context& c, const ApiRequest& r);

// Handlers of calls with a JSON object body; each answers the object it sends back.
using JsonHandler = json (*)(Context&, const ApiRequest&, const json&);
// Handlers that read the raw body themselves and answer the JSON text.
using RawHandler = std::string (*)(Context&, const ApiRequest&);

json info(Context&, const ApiRequest&, const json&);
json register_account(Context&, const ApiRequest&, const json&);
json login(Context&, const ApiRequest&, const json&);
json logout(Context&, const ApiRequest&, const json&);
json profile(Context&, const ApiRequest&, const json&);

std::string sync(Context&, const ApiRequest&);

json friends(Context&, const ApiRequest&, const json&);
json invite(Context&, const ApiRequest&, const json&);
json respond(Context&, const ApiRequest&, const json&);
json chat(Context&, const ApiRequest&, const json&);
json send(Context&, const ApiRequest&, const json&);

json admin_users(Context&, const ApiRequest&, const json&);
json admin_status(Context&, const ApiRequest&, const json&);

}  // namespace lanjian::cloud::routes
