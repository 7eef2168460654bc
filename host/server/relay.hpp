// The relay: its checks of a page's POST, the forwarded exchange with the answer copied through
// to the page as it arrives, and the watch on the page's connection meanwhile.
#pragma once

#include "gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanjian::server {
class ForwardClient;
}

namespace lanjian::server {

// The only paths the relay forwards, compared exactly after the gate has stripped the prefix:
// "/ai" goes to the AI service, the rest to the same path of the cloud origin. The cloud's own
// route table (cloud/service.cpp) must list the same calls; relay_test compares the two.
inline constexpr std::string_view kAiPath = "/ai";
inline constexpr std::array<std::string_view, 13> kCloudPaths = {
    "/api/info",    "/api/register",    "/api/login",       "/api/logout",  "/api/sync",
    "/api/profile", "/api/friends",     "/api/invite",      "/api/respond", "/api/chat",
    "/api/send",    "/api/admin/users", "/api/admin/status"};

}  // namespace lanjian::server

namespace lanjian::server::detail {

// The relay's checks before it reads the body (Origin, Content-Type, the whitelist); on success
// the decision names the destination and carries the page's Authorization.
void relay_checks(const Site& site, const RequestHeader& request, std::string_view path,
                  Decision& decision);

// How the page's answer is framed, given the destination's status and declared body length.
struct PageFraming {
  bool answerable = true;  // false: no status the page can be given (the relay answers 502)
  bool bodiless = false;   // 204 and 304 carry no body
  std::optional<std::uint64_t> length;  // Content-Length, at most kRelayAnswerLimit
  bool chunked = false;                 // no length, an HTTP/1.1 page
  bool close = false;                   // no length, an HTTP/1.0 page: framed by the close
};
PageFraming page_framing(unsigned status, std::optional<std::uint64_t> length,
                         unsigned page_version);

// The exchange itself runs as a C++20 coroutine; the checks and the framing above build without
// coroutine support too (the fuzz harnesses' compiler has none).
#ifdef BOOST_ASIO_HAS_CO_AWAIT

// How a relayed answer went: none came (the caller answers 502), it was copied whole (the
// connection may go on), or it broke off (the page's answer is incomplete; close the connection).
enum class RelayEnd { no_answer, whole, cut };

class WriteWatch;

// Forwards the request and copies the destination's answer through to the page as it arrives:
// its status with the gate's headers and the relay's type, then the body piece by piece, each
// read from the destination only after the page's write of the one before. `close_after` is set
// when the answer can only end by closing the connection. The page's waits for its writes are told
// to `watch`.
boost::asio::awaitable<RelayEnd> relay(ForwardClient& client, boost::asio::ip::tcp::socket& socket,
                                       WriteWatch& watch, Response& response, unsigned version,
                                       bool& close_after, std::string url,
                                       std::string authorization, std::string body,
                                       std::string& head,
                                       std::vector<boost::asio::const_buffer>& buffers);

#endif  // BOOST_ASIO_HAS_CO_AWAIT

}  // namespace lanjian::server::detail
