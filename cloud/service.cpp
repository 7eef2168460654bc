// The route table and the dispatch: each call's handler lives in the file of its group (see
// routes.hpp); this is the one place where a refusal becomes an answer.
#include "service.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "routes.hpp"

namespace lanjian::cloud {
namespace {

// A row sets exactly one of the two handlers; handle() tests raw_handler first and otherwise calls
// json_handler without a null check.
struct Route {
  const char* path;
  routes::JsonHandler json_handler;  // null for a raw handler
  routes::RawHandler raw_handler;
  bool hashes = false;  // hashes a password (slow, and bounded apart from database work)
};

constexpr Route kRoutes[] = {
    {"/api/info", routes::info, nullptr},
    {"/api/register", routes::register_account, nullptr, true},
    {"/api/login", routes::login, nullptr, true},
    {"/api/logout", routes::logout, nullptr},
    // The largest body by far: read as a stream straight into the merge's input, without
    // building a document first.
    {"/api/sync", nullptr, routes::sync},
    {"/api/profile", routes::profile, nullptr, true},
    {"/api/friends", routes::friends, nullptr},
    {"/api/invite", routes::invite, nullptr},
    {"/api/respond", routes::respond, nullptr},
    {"/api/chat", routes::chat, nullptr},
    {"/api/send", routes::send, nullptr},
    {"/api/admin/users", routes::admin_users, nullptr},
    {"/api/admin/status", routes::admin_status, nullptr},
};

// Matches the whole path exactly, so "/api/login/" finds nothing. The pointer leads into the
// constant table and stays valid.
const Route* find_route(const std::string& path) {
  auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                         [&](const Route& r) { return path == r.path; });
  return it == std::end(kRoutes) ? nullptr : it;
}

ApiReply error(int status, const std::string& message) {
  return ApiReply{status, nlohmann::json{{"error", message}}.dump(), {}};
}

}  // namespace

bool is_api_path(const std::string& path) { return find_route(path) != nullptr; }

// An unknown path answers false, as it reaches no handler.
bool Service::hashes_passwords(const std::string& path) const {
  const Route* route = find_route(path);
  return route && route->hashes;
}

std::vector<std::string> api_paths() {
  std::vector<std::string> out;
  for (const auto& r : kRoutes) out.emplace_back(r.path);
  return out;
}

// Deriving from Context lets handle() pass *impl_ straight to the handlers. The counters are
// atomic because calls on several threads raise them at once.
struct Service::Impl : routes::Context {
  std::atomic<std::uint64_t> syncs{0}, sign_in_failures{0}, store_errors{0};
};

// The inner braces fill the Context base; the counters keep their zero initialisers.
Service::Service(Store& store, std::string admin_name)
    : impl_(new Impl{{store, name_key(admin_name)}}) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
Service::~Service() = default;

// Finds the route, runs its handler and turns what it throws into a status: a Refusal keeps its
// own, other standard exceptions become 500. StoreError is caught ahead of std::exception so that
// it is counted.
ApiReply Service::handle(const ApiRequest& request) {
  const Route* route = find_route(request.path);
  if (!route) return error(404, msg::kNotFound);
  try {
    if (route->raw_handler) {
      ApiReply reply{200, route->raw_handler(*impl_, request), {}};
      // Reached only when the handler returned, so a sync that threw is not counted.
      if (route->raw_handler == routes::sync) ++impl_->syncs;
      return reply;
    }
    // With exceptions off, malformed text yields a discarded value, which is no object. So an
    // empty body, broken JSON and a valid "[1]" all get the same 400 before the handler runs.
    auto body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) refuse(400, msg::kNotObject);
    return ApiReply{200, route->json_handler(*impl_, request, body).dump(), {}};
  } catch (const Refusal& r) {
    // Other routes can refuse with 401 too; only those from login count as failed sign-ins.
    if (r.status == 401 && route->json_handler == routes::login) ++impl_->sign_in_failures;
    return error(r.status, r.message);
  } catch (const StoreError& e) {
    ++impl_->store_errors;
    auto reply = error(500, msg::kInternal);
    reply.failure = e.what();
    return reply;
  } catch (const std::exception& e) {
    auto reply = error(500, msg::kInternal);
    reply.failure = e.what();
    return reply;
  }
}

ServiceStats Service::stats() const {
  // Each counter is read on its own, so calls running meanwhile may show in one figure and not yet
  // in another.
  ServiceStats s{impl_->syncs, impl_->sign_in_failures, impl_->store_errors, {}};
  // Adds one entry per throttle in this order; entries of equal kind are not summed.
  for (const Throttle* t :
       {&impl_->failures_by_name, &impl_->failures_by_address, &impl_->registrations,
        &impl_->invites, &impl_->pair_invites, &impl_->messages})
    s.throttle_refusals.emplace_back(t->kind(), t->refusals());
  return s;
}

Store& Service::store() { return impl_->store; }

}  // namespace lanjian::cloud
