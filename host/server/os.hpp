// The server's few calls of the operating system that take sockets, TLS contexts or content-set
// spans, one implementation per platform (os_posix.cpp, os_win32.cpp); the host's general ones are
// in os/os.hpp, in the same namespace. Everything else of the server is the same program on both.
#pragma once

#include <utility>  // before any Boost header under C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include "content_set.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace lanjian::os {

using tcp = boost::asio::ip::tcp;

// Fills `out` with `n` bytes from the system's cryptographically secure random source.
std::error_code random_bytes(unsigned char* out, std::size_t n);

// The cores this process may run on (at least 1).
unsigned usable_cores();

// Keeps a socket out of processes the program starts (the web engine's helpers among them), so
// that no helper holds the port or a connection open.
void keep_from_children(tcp::socket& socket);
void keep_from_children(tcp::acceptor& acceptor);

// Makes a peer that goes away while an answer is written a failed write, not the end of the
// process.
void survive_broken_pipes();

// Sets up an open listener so that binding fails while any other socket holds its port, and
// succeeds again at once after this program's own earlier connections on it have closed.
void make_listener_exclusive(tcp::acceptor& acceptor, boost::system::error_code& ec);

// Whether the socket has something to read now (bytes or the peer's close), without waiting.
bool readable_now(tcp::socket& socket);

// Holds back partial packets on the socket while `on` (for a header followed by a file), where
// the platform can.
void hold_partial_packets(tcp::socket& socket, bool on);

// One send of at most `length` bytes of a file from `span`, starting `offset` bytes into the file,
// without waiting: what went out, or that the socket is full, or the error (end of file: the file
// ended early). Only called with spans that executable_file_span (executable_file.hpp) gave; on
// Windows it gives none, and members go out from memory: the executable's read-only section is
// mapped from its file and paged in on demand.
struct FileSend {
  std::uint64_t sent = 0;
  bool full = false;
  boost::system::error_code error;
};
FileSend send_file_some(tcp::socket& socket, server::FileSpan span, std::uint64_t offset,
                        std::uint64_t length);

// Adds the certificate authorities the system trusts to a TLS context that already has OpenSSL's
// default trust store (and with it SSL_CERT_FILE): on Linux that store is the system's; on
// Windows the system's ROOT store is read in as well.
void add_system_trust(ssl_ctx_st* tls);

// For lanjian-server: standard output ends its lines with "\n" alone, as on Linux (the start
// line is read by other programs), not with Windows' "\r\n".
void plain_line_ends();

// For lanjian-server: prepares the wait for a stop request before any thread exists, then waits
// for it (SIGINT or SIGTERM; on Windows, Ctrl+C, Ctrl+Break or the console closing).
void prepare_stop_wait();
void wait_for_stop();

}  // namespace lanjian::os
