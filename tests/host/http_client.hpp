// A plain HTTP/1.1 client for the server tests: raw request text in, parsed answer out, so that
// tests can send any Host, target or method byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanjian::test {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first value of a header (names compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
  bool has(std::string_view name) const { return header(name).has_value(); }
};

// One connection to 127.0.0.1:port. A read gives up when no byte has come for 20 s, so that a
// broken server fails a test instead of hanging it.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // Reads one answer; status 0 when the connection ended before a whole answer came. An answer
  // to HEAD has no body, whatever its Content-Length says.
  Reply receive(bool to_head = false);
  // True when the server closes the connection (end of stream) without sending another byte
  // within `bound`.
  bool closed_without_answer(std::chrono::seconds bound = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one request on a new connection and reads its answer.
Reply round_trip(std::uint16_t port, std::string_view raw_request);

// "GET target HTTP/1.1" with the Host given and the extra header lines (each ending in CRLF).
std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         std::string_view extra_headers = {}, std::string_view body = {});

// The parts of a start address "http://127.0.0.1:PORT/<prefix>/".
struct StartAddress {
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string prefix;  // "/<40 hex>/"
};
StartAddress split_start_address(const std::string& address);

}  // namespace lanjian::test
