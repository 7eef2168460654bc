// The server's system calls on Linux.
#include "os.hpp"

#include "os/os.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace lanjian::os {
namespace {

sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

}  // namespace

std::error_code random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// The affinity mask: pinned to a few cores, the server runs as many workers as it has cores, not
// as the machine has.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void keep_from_children(tcp::socket& socket) { close_on_exec(socket.native_handle()); }
void keep_from_children(tcp::acceptor& acceptor) { close_on_exec(acceptor.native_handle()); }

// sendfile has no "no signal" flag, so a peer that goes away while a file is sent to it raises
// SIGPIPE, whose default action ends the process.
void survive_broken_pipes() {
  struct sigaction pipe_action {};
  if (::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

// On Linux SO_REUSEADDR still refuses a port that another socket listens on or is connected
// through; it only lets a restart bind while the last run's connections linger in TIME_WAIT.
void make_listener_exclusive(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
}

bool readable_now(tcp::socket& socket) {
  pollfd watch{socket.native_handle(), POLLIN, 0};
  return ::poll(&watch, 1, 0) != 0;
}

void hold_partial_packets(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

FileSend send_file_some(tcp::socket& socket, server::FileSpan span, std::uint64_t offset,
                        std::uint64_t length) {
  // sendfile moves at most about 2 GiB per call.
  constexpr std::uint64_t kMaxPerCall = std::uint64_t{1} << 30;
  auto at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t sent = ::sendfile(socket.native_handle(), span.fd, &at,
                                    static_cast<std::size_t>(std::min(length, kMaxPerCall)));
    if (sent > 0) return {.sent = static_cast<std::uint64_t>(sent)};
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {.full = true};
    return {.error = sent == 0
                         ? boost::system::error_code(boost::asio::error::eof)
                         : boost::system::error_code(errno, boost::system::system_category())};
  }
}

void add_system_trust(ssl_ctx_st*) {}

void plain_line_ends() {}

// The stop signals are blocked before the server's threads exist, so that they inherit the mask
// and the signals reach the sigwait.
void prepare_stop_wait() {
  const sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void wait_for_stop() {
  const sigset_t stop = stop_signals();
  int signal = 0;
  sigwait(&stop, &signal);
}

}  // namespace lanjian::os
