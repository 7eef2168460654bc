/*
 * Answers the test kit's questions about its own process through Winsock and the Windows API.
 * Socket counts come from the system-wide TCP table, filtered by process id, and memory use from
 * the process's working set. Temporary folder names are drawn at random here and retried until one
 * can be created.
 */
#include "test_os.hpp"

// Winsock before windows.h, and windows.h before the rest.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>
#include <iphlpapi.h>
#include <psapi.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace lanjian::test::os {
namespace {

// Counts this process's IPv4 TCP endpoints whose local (or remote) port is `port`, from the
// system's table of connections and their owners.
int count_sockets(std::uint16_t port, bool remote) {
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      // On this status, size holds the space needed. The extra 4096 bytes leave room for
      // connections that appear before the next call, and the loop repeats if even that is too
      // little.
      buffer.resize(size + 4096);
      continue;
    }
    // A failed query gives -1, which a caller can tell from a count of zero.
    if (status != NO_ERROR) return -1;
    break;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const DWORD self = ::GetCurrentProcessId();
  int count = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwOwningPid != self) continue;
    // A listening row has no remote end, so its remote port means nothing and could match by
    // accident.
    if (remote && row.dwState == MIB_TCP_STATE_LISTEN) continue;
    const DWORD raw = remote ? row.dwRemotePort : row.dwLocalPort;
    // The port sits in the low 16 bits in network byte order, and the upper bits may hold rubbish,
    // hence the cast. Port 80 is stored as 0x5000 and ntohs turns it back into 80.
    if (ntohs(static_cast<u_short>(raw)) == port) ++count;
  }
  return count;
}

}  // namespace

void set_receive_timeout(tcp::socket& socket, std::chrono::seconds limit) {
  // Winsock takes this timeout as a DWORD of milliseconds, not a timeval: 5 seconds become 5000.
  const DWORD timeout = static_cast<DWORD>(limit.count() * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

bool wait_readable(tcp::socket& socket, std::chrono::milliseconds limit) {
  WSAPOLLFD waiting{};
  waiting.fd = socket.native_handle();
  waiting.events = POLLRDNORM;
  return ::WSAPoll(&waiting, 1, static_cast<INT>(limit.count())) == 1;
}

void shutdown_both(tcp::socket::native_handle_type socket) { ::shutdown(socket, SD_BOTH); }

std::size_t resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

int sockets_to(std::uint16_t port) { return count_sockets(port, true); }
int sockets_on(std::uint16_t port) { return count_sockets(port, false); }

std::filesystem::path make_temporary_folder(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      break;
    std::string name = prefix;
    // Each random byte gives one hex digit: 47 % 16 = 15 gives 'f'. As 256 is a multiple of 16,
    // the digits are equally likely.
    for (unsigned char byte : random) name += "0123456789abcdef"[byte % 16];
    std::error_code ec;
    // False for a name that already exists as well as for an error, so a folder made by someone
    // else is not reused; either way the next attempt draws a new name.
    if (std::filesystem::create_directory(base / name, ec)) return base / name;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// An empty value removes the variable on this platform.
void set_environment(const char* name, const std::string& value) {
  ::_putenv_s(name, value.c_str());
}

}  // namespace lanjian::test::os
