// The server's system calls on Windows.
#include "os.hpp"

#include <boost/asio/error.hpp>

// Winsock before windows.h, and windows.h before the rest.
#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdio>
#include <thread>

#include "executable_file.hpp"

namespace lanjian::server {

// Members are sent from the mapped image: Windows maps the executable's read-only sections from
// its file and pages them in on demand, so there is nothing to gain from a file send.
std::optional<FileSpan> executable_file_span(std::string_view) { return std::nullopt; }

}  // namespace lanjian::server

namespace lanjian::os {
namespace {

void no_inherit(SOCKET handle) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  ::SetEvent(stop_event);
  return TRUE;
}

}  // namespace

std::error_code random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, ULONG_MAX));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return {static_cast<int>(status), std::system_category()};
    out += chunk;
    n -= chunk;
  }
  return {};
}

// The process's affinity mask: pinned to a few cores, the server runs as many workers as it has
// cores, not as the machine has.
unsigned usable_cores() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void keep_from_children(tcp::socket& socket) { no_inherit(socket.native_handle()); }
void keep_from_children(tcp::acceptor& acceptor) { no_inherit(acceptor.native_handle()); }

// Windows has no SIGPIPE: a send to a peer that went away fails with an error.
void survive_broken_pipes() {}

// SO_REUSEADDR on Windows would let this listener share a port that another program already
// listens on, so a second copy would not notice the first; SO_EXCLUSIVEADDRUSE refuses any other
// socket on the port. A listener's old connections do not block a new bind on Windows.
void make_listener_exclusive(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  using exclusive_address_use =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
}

bool readable_now(tcp::socket& socket) {
  WSAPOLLFD watch{};
  watch.fd = socket.native_handle();
  watch.events = POLLRDNORM;
  return ::WSAPoll(&watch, 1, 0) != 0;
}

void hold_partial_packets(tcp::socket&, bool) {}

FileSend send_file_some(tcp::socket&, server::FileSpan, std::uint64_t, std::uint64_t) {
  return {.error = boost::system::error_code(boost::asio::error::operation_not_supported)};
}

void add_system_trust(ssl_ctx_st* tls) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(tls);
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, x509);  // a copy already there is no failure that matters
      X509_free(x509);
    }
  }
  ::CertCloseStore(store, 0);
}

void plain_line_ends() { ::_setmode(::_fileno(stdout), _O_BINARY); }

void prepare_stop_wait() {
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop() { ::WaitForSingleObject(stop_event, INFINITE); }

}  // namespace lanjian::os
