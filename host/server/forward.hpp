// The relay's forwarding client: one HTTPS client shared by every relayed request.
#pragma once

#include <utility>  // before any Boost header under C++20

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "limits.hpp"

namespace lanjian::server {

// broken: the destination's connection failed after its status had arrived.
enum class ForwardError { ok, bad_address, unreachable, timed_out, abandoned, broken };
const char* to_string(ForwardError error);

// Abandons a forwarded exchange when the incoming request ends first. Boost 1.74's Asio has no
// cancellation slots, so this small handle stands in for one: copies share one state, cancel()
// may be called from any thread, any number of times, before or after stream() has started.
class ForwardCancel {
 public:
  ForwardCancel();
  void cancel() const;
  bool cancelled() const;
  // Runs `handler` once when cancel() is (or already was) called; replaces an earlier handler.
  void on_cancel(std::function<void()> handler) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a streamed exchange reports, one call after the other and each on an executor of the
// client's (never inside stream()): `head` at most once, then `body` pieces, then `end` once.
struct ForwardSink {
  // The destination's status, and the body length it declared (none when chunked or until close).
  std::function<void(unsigned status, std::optional<std::uint64_t> length)> head;
  // The next bytes of the body, never more than kRelayAnswerLimit in all. The exchange reads on
  // only once `more` has been called (from any thread); uncalled, the time limit still runs.
  std::function<void(std::string bytes, std::function<void()> more)> body;
  // ok after `head`: the body is whole, or was cut at kRelayAnswerLimit. Any other error after
  // `head` means the body broke off where it stands; without `head`, no answer came.
  std::function<void(ForwardError error)> end;
};

struct ForwardOptions {
  std::chrono::milliseconds timeout = kForwardTimeout;  // the whole exchange, lookup to last byte
};

// Safe for concurrent use. Certificates are verified against OpenSSL's default verify paths
// (read once, at construction), so SSL_CERT_FILE can add a test CA. No proxy is used. A
// connection whose answer was read whole is kept for a few seconds and reused. When a reused
// connection fails before any byte of the answer has come (the destination closed it just as it
// was reused), the call is sent once more on a new connection; nothing else is ever retried.
class ForwardClient {
 public:
  explicit ForwardClient(boost::asio::any_io_executor executor, ForwardOptions options = {});
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // POSTs body to url (https only) with exactly two headers of our own: Content-Type
  // "application/json" and Authorization (sent even when empty), and reports the answer to
  // `sink` as it arrives; hop to your own executor from there. cancel.cancel() abandons the
  // exchange; `end` then gets ForwardError::abandoned. Exchanges keep what they need alive, so
  // the client may go before they end; the executor must stay.
  void stream(std::string url, std::string authorization, std::string body, ForwardCancel cancel,
              ForwardSink sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanjian::server
