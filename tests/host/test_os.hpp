// The test kit's few calls of the operating system, one implementation per platform
// (test_os_posix.cpp, test_os_win32.cpp).
#pragma once

#include <utility>  // before any Boost header under C++20

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace lanjian::test::os {

using tcp = boost::asio::ip::tcp;

// A blocking read on the socket gives up after `limit`.
void set_receive_timeout(tcp::socket& socket, std::chrono::seconds limit);

// Waits up to `limit` for the socket to have something to read (bytes or the peer's close).
bool wait_readable(tcp::socket& socket, std::chrono::milliseconds limit);

// Shuts both directions of a socket that another thread may be blocked on.
void shutdown_both(tcp::socket::native_handle_type socket);

// The resident memory (working set) of this process, in bytes; 0 when it cannot be read.
std::size_t resident_bytes();

// Sockets of this process connected to `port` on the loopback address (the remote end), and
// those bound to `port` on this side (a listener and its accepted connections).
int sockets_to(std::uint16_t port);
int sockets_on(std::uint16_t port);

// A new folder of this process's own under the system's temporary folder.
std::filesystem::path make_temporary_folder(const std::string& prefix);

// Sets a variable of this process's environment (what OpenSSL reads SSL_CERT_FILE from).
void set_environment(const char* name, const std::string& value);

}  // namespace lanjian::test::os
