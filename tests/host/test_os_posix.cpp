/*
 * Answers the test kit's questions about its own process through POSIX calls and the /proc file
 * system. Socket counts come from walking the process's open descriptors, and memory use from its
 * status text. The remaining functions are thin wrappers over single system calls and keep no
 * state between calls.
 */
#include "test_os.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <string>

namespace lanjian::test::os {
namespace {

// Counts this process's IPv4 sockets whose local (or peer) address has `port`.
int count_sockets(std::uint16_t port, bool peer) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    // Reset on each pass, because the call overwrites it with the address's real size.
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // Descriptors that are not sockets fail both calls and are skipped, as are unconnected sockets
    // when the peer is asked for. With client and server in this process, one connection counts
    // once by peer port, but twice by local port: the listener and the accepted socket.
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port)
      ++count;
  }
  return count;
}

}  // namespace

void set_receive_timeout(tcp::socket& socket, std::chrono::seconds limit) {
  timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

bool wait_readable(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd waiting{socket.native_handle(), POLLIN, 0};
  // A timeout (0) and a failure (-1) both come back as false.
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

void shutdown_both(tcp::socket::native_handle_type socket) { ::shutdown(socket, SHUT_RDWR); }

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

int sockets_to(std::uint16_t port) { return count_sockets(port, true); }
int sockets_on(std::uint16_t port) { return count_sockets(port, false); }

std::filesystem::path make_temporary_folder(const std::string& prefix) {
  // mkdtemp needs the six X's at the very end and overwrites them in place, so the string must be
  // writable and then holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  return tmpl;
}

void set_environment(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

}  // namespace lanjian::test::os
