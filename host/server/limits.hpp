// Every limit and fixed text of the loopback server, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lanjian::server {

// The listener's fixed port; the page's stored data is kept per origin, so it never changes.
inline constexpr std::uint16_t kDefaultPort = 49732;

// Random bytes behind the access prefix; each becomes two lowercase hexadecimal digits.
inline constexpr std::size_t kPrefixRandomBytes = 20;
// From the first byte of a request until its request line and headers are complete.
inline constexpr std::chrono::seconds kHeaderReadLimit{4};
// From the same moment until its body has been read. Covers reading only: a forwarded exchange
// may then run to the forwarding client's own limit (kForwardTimeout), because AI answers often
// take longer than 15 s.
inline constexpr std::chrono::seconds kRequestReadLimit{15};
// A kept-alive connection with no new request is closed after this.
inline constexpr std::chrono::seconds kIdleLimit{30};
// After an answer that closes the connection, what the client still sends is read and dropped
// for this long (and up to this many bytes) before the socket closes, so that closing with
// unread bytes does not reset the connection and destroy the answer on its way.
inline constexpr std::chrono::seconds kLingerLimit{2};
inline constexpr std::size_t kLingerBytes = 4'000'000;
// Answers of at least this many bytes of a file-backed member are sent by the kernel from the
// file (sendfile); smaller ones go out in one write together with their header.
inline constexpr std::uint64_t kSendfileMinimum = 64 * 1024;
// An answer of which the page takes no byte for this long ends its connection. Writing has no
// time limit as long as the page reads: a 7 MB words.js over a slow machine's loopback is fine.
inline constexpr std::chrono::seconds kWriteStallLimit{10};
// Connections held open at once. Past it, the one that has waited longest closes: waited for a
// request (idle between requests, or its header still coming) or for the page to take its
// answer (a write that makes no progress); while every one is busy answering, a new connection
// is closed at once. Keeps the server's descriptors and memory bounded.
inline constexpr std::size_t kConnectionLimit = 512;
// The cap is lower when the process may hold fewer descriptors: these stay for everything else
// (the listener, the workers' event queues, the relay's own connections, the content files, the
// window and its engine), and the cap never goes below kConnectionMinimum.
inline constexpr std::size_t kDescriptorReserve = 64;
inline constexpr std::size_t kConnectionMinimum = 16;
// Longest request line plus headers we read.
inline constexpr std::uint32_t kHeaderSizeLimit = 16 * 1024;
// Bytes asked of the socket at once while waiting for a kept-alive connection's next request.
inline constexpr std::size_t kReadChunk = 4096;
// Bytes read from a page's connection and not yet parsed: a header within its limit and what
// came with it. A chunk-size line (with its extensions) or a trailer longer than this is refused,
// so that a client cannot make the server hold an endless line.
inline constexpr std::size_t kReadBufferLimit = 64 * 1024;
// Bytes read at once while dropping what a client still sends after the last answer.
inline constexpr std::size_t kLingerChunk = 16 * 1024;
// A relayed request body is read up to this many bytes; one more is refused with 413.
inline constexpr std::size_t kRelayBodyLimit = 2'000'000;
// The destination's answer body is passed on up to this many bytes; the rest is dropped.
inline constexpr std::size_t kRelayAnswerLimit = 2'100'000;

// The forwarding client.
// The limit of one forwarded exchange on the client's side.
inline constexpr std::chrono::seconds kForwardTimeout{50};
// Bytes asked of the destination's socket per body read; a piece handed on is at most this long.
inline constexpr std::size_t kAnswerChunk = 64 * 1024;
// The destination's status line and headers may take this many bytes.
inline constexpr std::uint32_t kAnswerHeaderLimit = 64 * 1024;
// Bytes of the destination's answer read and not yet parsed: its header and a read ahead. A
// longer chunk-size line ends the answer as broken.
inline constexpr std::size_t kAnswerBufferLimit = kAnswerHeaderLimit + kAnswerChunk;
// A kept-alive connection is reused only within this time of its last answer: shorter than the
// idle limits that servers commonly apply, so a destination rarely closes one as we reuse it.
inline constexpr std::chrono::seconds kReuseIdleLimit{4};
// Kept-alive connections held per destination.
inline constexpr std::size_t kIdlePerDestination = 4;
// The port of an https address that names none.
inline constexpr std::uint16_t kHttpsPort = 443;
// Sent as User-Agent; some services refuse requests without one.
inline constexpr std::string_view kUserAgent = "LanJian/1.0";

// The gate's response headers.
inline constexpr std::string_view kReferrerPolicy = "no-referrer";
inline constexpr std::string_view kCacheControl = "no-store";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

// Refusal texts (each goes out followed by one line feed).
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";
inline constexpr std::string_view kEmptyJson = "{}";

// The relay's list of paths is a rule of the relay, not a limit: it is in relay.hpp.

// Members the host itself reads.
inline constexpr std::string_view kClipIndexName = "american-index.json";
inline constexpr std::string_view kClipPackName = "american.clips";
inline constexpr std::string_view kExamplesIndexName = "examples-index.json";
inline constexpr std::string_view kExamplesPackName = "examples.pack";
// The type of an examples record.
inline constexpr std::string_view kExamplesType = "application/json";

}  // namespace lanjian::server
