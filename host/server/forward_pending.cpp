// Stands in for the forwarding client until forward.cpp is part of the tree: every forwarded
// exchange reports the destination unreachable, so the relay answers 502 "{}".
#include "forward.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <mutex>

namespace lanjian::server {

const char* to_string(ForwardError error) {
  switch (error) {
    case ForwardError::ok: return "ok";
    case ForwardError::bad_address: return "bad address";
    case ForwardError::unreachable: return "unreachable";
    case ForwardError::timed_out: return "timed out";
    case ForwardError::abandoned: return "abandoned";
  }
  return "unknown";
}

// Copies of a handle share this one flag through the shared pointer. Being atomic, it can be set
// by one thread and read by another without a lock.
struct ForwardCancel::State {
  std::atomic<bool> cancelled{false};
};
ForwardCancel::ForwardCancel() : state_(std::make_shared<State>()) {}
void ForwardCancel::cancel() const { state_->cancelled = true; }
bool ForwardCancel::cancelled() const { return state_->cancelled; }
void ForwardCancel::on_cancel(std::function<void()>) const {}

struct ForwardClient::Impl {
  boost::asio::any_io_executor executor;
};
ForwardClient::ForwardClient(boost::asio::any_io_executor executor, ForwardOptions)
    : impl_(std::make_unique<Impl>(Impl{std::move(executor)})) {}
ForwardClient::~ForwardClient() = default;

// Nothing is sent: the three strings and the cancel handle are ignored, and the outcome is the
// same for every call.
void ForwardClient::post(std::string, std::string, std::string, ForwardCancel,
                         std::function<void(ForwardAnswer)> done) {
  // Posting keeps `done` from running inside this call, so a caller may still be finishing its own
  // setup. The handler owns `done` and touches no member, so the client may be destroyed before it
  // runs; the executor must still be running to deliver it.
  boost::asio::post(impl_->executor, [done = std::move(done)] {
    done(ForwardAnswer{ForwardError::unreachable, 0, {}});
  });
}

}  // namespace lanjian::server
