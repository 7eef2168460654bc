// The relay's forwarding client: one HTTPS client shared by every relayed request.
#pragma once

#include <utility>  // before any Boost header under C++20

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace lanjian::server {

// The destination's answer body is passed on up to this many bytes; the rest is dropped.
inline constexpr std::size_t kRelayAnswerLimit = 2'100'000;
// The limit of one forwarded exchange on the client's side.
inline constexpr std::chrono::seconds kForwardTimeout{50};

enum class ForwardError { ok, bad_address, unreachable, timed_out, abandoned };
const char* to_string(ForwardError error);

struct ForwardAnswer {
  ForwardError error = ForwardError::ok;
  unsigned status = 0;  // the destination's status code, 3xx included (redirects are never followed)
  std::string body;     // at most kRelayAnswerLimit bytes
};

// Safe for concurrent use. Certificates are verified against OpenSSL's default verify paths,
// so SSL_CERT_FILE can add a test CA.
class ForwardClient {
 public:
  explicit ForwardClient(boost::asio::any_io_executor executor);
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // POSTs body to url (https only) with exactly two headers of our own: Content-Type
  // "application/json" and Authorization (sent even when empty). `done` runs exactly once.
  // A signal emitted on `cancel` abandons the exchange; `done` then gets ForwardError::abandoned.
  void post(std::string url, std::string authorization, std::string body,
            boost::asio::cancellation_slot cancel, std::function<void(ForwardAnswer)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanjian::server
