// A local HTTPS server standing in for the cloud service and the AI service in the relay tests.
// It records every request it receives and answers as the test tells it to. Its certificate is
// issued by a test CA made at run time and trusted through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanjian::test {

// Makes the test CA (once per process), writes its certificate to a temporary file and points
// SSL_CERT_FILE at it. Call before any TLS client reads its trust store.
void trust_test_ca();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // as received, in order
  std::string body;
  std::string server_name;  // the SNI name the client sent, empty when none
  int connection = 0;       // which connection it came on: 1 for the first accepted, and so on

  // The first value of the header `name` (compared without regard to case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The names of every header it carried, in lower case.
  std::set<std::string> header_names() const;
};

// Only guards against a hang; no test depends on how long anything takes.
inline constexpr std::chrono::seconds kHangGuard{30};

// `size` bytes running through every byte value, so that a byte out of place shows.
std::string pattern(std::size_t size);

enum class Framing { content_length, chunked, until_close };

// How a connection ends without an answer once a request has arrived on it.
enum class Drop {
  none,   // it is answered
  close,  // closed (no TLS close), as a server that has just shut an idle connection
  reset,  // reset (RST)
};

struct DestinationAnswer {
  unsigned status = 200;
  Headers headers;  // besides the framing headers
  std::string body;
  Framing framing = Framing::content_length;
  bool hold = false;         // send nothing; wait until the client closes the connection
  bool close_after = false;  // answer as if the connection stayed open, then close it
  Drop drop = Drop::none;    // read the request, then end the connection without an answer
  std::string interim;       // written before the answer as it is, e.g. a 103 status and headers
  // With content_length or chunked framing: send the head and this many body bytes, then wait
  // for resume() before the rest.
  std::optional<std::size_t> pause_after;
  // The same, then drop the connection (no TLS close) instead of sending the rest.
  std::optional<std::size_t> break_after;
  // Instead of a body: a chunk-size line whose extension runs on for this many bytes, never
  // ended (sent from a small buffer, so the destination holds none of it).
  std::size_t endless_chunk_line = 0;
};

enum class Certificate {
  trusted,     // issued by the test CA for 127.0.0.1 and localhost
  wrong_name,  // issued by the test CA for another name only
  untrusted,   // right names, issued by a CA nobody trusts
};

class HttpsDestination {
 public:
  using Responder = std::function<DestinationAnswer(const RecordedRequest&)>;

  explicit HttpsDestination(Certificate certificate = Certificate::trusted);
  ~HttpsDestination();
  HttpsDestination(const HttpsDestination&) = delete;
  HttpsDestination& operator=(const HttpsDestination&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "https://127.0.0.1:PORT"

  // By default every request is answered 200 with the request's body echoed.
  void respond(Responder responder);
  // Answers as soon as a request's headers have arrived (its body empty in the record), then
  // closes the connection without reading the body; null returns to respond()'s way.
  void respond_early(Responder responder);
  std::vector<RecordedRequest> requests() const;

  // Bounded waits for the tests that hold a request: a held request has arrived; a held
  // connection was closed by the client. Each returns false when `bound` ran out first.
  bool wait_for_held_request(std::chrono::seconds bound);
  bool wait_for_held_close(std::chrono::seconds bound);
  // Waits until `count` connections have ended on this side (closed by either end).
  bool wait_for_ended_connections(int count, std::chrono::seconds bound);
  // Lets every answer paused so far (pause_after) go on.
  void resume();
  // Closes every connection that has been answered and waits for its next request; returns
  // once they are closed on this side.
  void close_idle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A free loopback port with nothing listening on it (bound once, then released).
std::uint16_t closed_port();

}  // namespace lanjian::test
