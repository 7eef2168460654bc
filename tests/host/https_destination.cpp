/*
 * Runs a TLS server on loopback that records requests and answers them as the test dictates,
 * including answers that stall, break off or never end. Keys and certificates are generated once
 * per process, and the signing CA is announced through SSL_CERT_FILE. One thread accepts, and each
 * accepted connection gets a blocking thread of its own that loops over requests. These threads
 * and the test share the state in Impl under one mutex, and one condition variable announces
 * changes to its counters. Destruction unblocks the threads and joins them before the shared state
 * goes away.
 */
#include <utility>  // before any Boost header under C++20

#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_USE_STD_STRING_VIEW
#endif

#include "https_destination.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

namespace lanjian::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Requests the tests send stay well below this.
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024 * 1024;

// These deleters let unique_ptr own OpenSSL objects, so a check that throws halfway through leaks
// neither key nor certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. The subject's public key must therefore be set before this is
// called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`; self-signed when issuer is null.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const char* alt_names) {
  // Shared by all certificates of the process, so that no two from the same issuer carry the same
  // serial number.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  check(cert != nullptr, "allocation");
  // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past keeps the certificate valid for a reader whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its own subject, set
  // just above, becomes the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The presence of alt_names decides the kind: with names it becomes a server certificate that
  // may not sign others, without them a CA.
  if (alt_names) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // This identifier is taken from the issuer's subject key identifier, which the CA branch has
    // because the "hash" extension is added to every certificate.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

struct Identity {
  Key key;
  Cert cert;
};

// Everything certificate-related, made once per process.
struct Pki {
  Identity ca;
  Identity other_ca;  // trusted by nobody
  Identity trusted;
  Identity wrong_name;
  Identity untrusted;
  std::filesystem::path dir;

  Pki() {
    ca.key = make_key();
    ca.cert = make_cert(ca.key.get(), "LanJian test CA", nullptr, nullptr, nullptr);
    other_ca.key = make_key();
    other_ca.cert = make_cert(other_ca.key.get(), "Untrusted CA", nullptr, nullptr, nullptr);
    const char* right_names = "IP:127.0.0.1,DNS:localhost";
    trusted = leaf(ca, right_names);
    // The chain is good here and just the name is wrong, while the next one has the right names
    // and the wrong issuer. Each thus fails verification for a single reason.
    wrong_name = leaf(ca, "DNS:elsewhere.test");
    untrusted = leaf(other_ca, right_names);

    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lanjian-ca-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    dir = tmpl;
    const std::string file = (dir / "ca.pem").string();
    FILE* out = std::fopen(file.c_str(), "w");
    check(out != nullptr, "writing the CA file");
    PEM_write_X509(out, ca.cert.get());
    std::fclose(out);
    // OpenSSL's default verify paths consult this variable, so it must be set before a client
    // loads them. The file holds the first CA alone, which leaves other_ca unknown to such a
    // client.
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~Pki() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static Identity leaf(const Identity& issuer, const char* names) {
    Identity id;
    id.key = make_key();
    id.cert = make_cert(id.key.get(), "destination", issuer.cert.get(), issuer.key.get(), names);
    return id;
  }

  const Identity& identity(Certificate which) const {
    switch (which) {
      case Certificate::trusted:
        return trusted;
      case Certificate::wrong_name:
        return wrong_name;
      case Certificate::untrusted:
        return untrusted;
    }
    return trusted;
  }
};

Pki& pki() {
  // Built on the first call, and just once even if threads race to it. If the constructor throws,
  // the next call tries again.
  static Pki instance;
  return instance;
}

}  // namespace

// Called for its side effect of setting SSL_CERT_FILE, so it has to run before the client under
// test loads its trusted certificates.
void trust_test_ca() { pki(); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

// Names are lower-cased first, so "Accept" and "accept" become one entry; order and repetition are
// lost.
std::set<std::string> RecordedRequest::header_names() const {
  std::set<std::string> names;
  for (const auto& [name, value] : headers) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(n);
  }
  return names;
}

// The period 251 is prime and does not line up with power-of-two block sizes: byte 256 holds 5,
// not 0. A block that is lost, repeated or shifted therefore shows up in a comparison.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

struct HttpsDestination::Impl {
  net::io_context io;  // only hosts the blocking sockets; never run
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Atomic because the accept loop reads it without taking the mutex.
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  // Guards the containers, responders and counters below. The port needs no lock, as it is set
  // before the accept thread starts and does not change afterwards.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> connections;
  std::set<int> open_fds;  // shut down on stop to release blocked reads
  std::set<int> idle_fds;  // answered, waiting for the next request
  std::vector<RecordedRequest> requests;
  Responder responder;
  Responder early_responder;
  int held_requests = 0;
  int held_closes = 0;
  int accepted = 0;
  int ended = 0;
  int resumes = 0;  // resume() calls so far

  explicit Impl(Certificate certificate) {
    const Identity& id = pki().identity(certificate);
    // The context takes its own references to certificate and key, so the shared identity remains
    // owned by the Pki object.
    check(SSL_CTX_use_certificate(tls.native_handle(), id.cert.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(tls.native_handle(), id.key.get()) == 1, "server key");
    // Port 0 lets the system pick a free port, which is read back after listen.
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Started last, because the loop uses the other members at once and an earlier exception must
    // not leave a running thread behind.
    accept_thread = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    stopping = true;
    {
      // Taking the lock, though nothing is changed under it, closes a gap: a waiter that has just
      // found `stopping` false holds the mutex until it sleeps, so the notification below cannot
      // slip in between.
      std::lock_guard lock(mutex);  // a paused answer sees `stopping` before it waits again
    }
    changed.notify_all();
    {
      // Wake the blocking accept with a connection of our own.
      boost::system::error_code ec;
      tcp::socket wake(io);
      wake.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
    }
    // The accept thread is joined first, so no connection can be added while the list is taken
    // over below.
    accept_thread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      // Done under the lock because serve() removes a descriptor from the set and closes it under
      // the same lock. A number found here thus still belongs to its connection.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      threads.swap(connections);
    }
    // Joined without the mutex, since each connection thread needs it to finish.
    for (auto& t : threads) t.join();
  }

  void accept_loop() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // An error or the wake-up connection goes back to the loop condition, which ends the loop
      // once `stopping` is set.
      if (ec || stopping) continue;
      std::lock_guard lock(mutex);
      // Registered before the thread starts, so that the destructor can reach the connection from
      // its first moment. Ordinals count from 1 in order of acceptance.
      open_fds.insert(socket.native_handle());
      const int ordinal = ++accepted;
      connections.emplace_back(
          [this, ordinal, s = std::move(socket)]() mutable { serve(std::move(s), ordinal); });
    }
  }

  void serve(tcp::socket socket, int ordinal) {
    // Read before the socket is moved into the TLS stream; the descriptor number stays the same.
    const int fd = socket.native_handle();
    {
      boost::system::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      ssl::stream<tcp::socket> stream(std::move(socket), tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) exchange_all(stream, ordinal);
      // Erasing and closing form one step under the lock, so the system cannot reuse the number
      // while it is still listed. A failed handshake comes through here too and counts as ended.
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
      stream.next_layer().close(ec);
      ++ended;
    }
    changed.notify_all();
  }

  void exchange_all(ssl::stream<tcp::socket>& stream, int ordinal) {
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    const int fd = stream.next_layer().native_handle();
    // Lives outside the loop because a read may already pick up the beginning of the next request.
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      // A connection counts as idle between requests, not while its first one is awaited.
      if (!first) {
        std::lock_guard lock(mutex);
        idle_fds.insert(fd);
      }
      http::read_header(stream, buffer, parser, ec);
      {
        std::lock_guard lock(mutex);
        // Removed whatever the outcome of the read, so a closed connection does not stay listed as
        // idle.
        idle_fds.erase(fd);
      }
      if (ec) return;
      Responder early;
      {
        std::lock_guard lock(mutex);
        // Copied once per request, so that a concurrent respond_early() cannot change the choice
        // between reading the body and answering.
        early = early_responder;
      }
      // With an early responder the body is left unread; otherwise this continues from the header
      // with the same parser and buffer.
      if (!early) http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = message.body();
      request.server_name = sni ? sni : "";
      request.connection = ordinal;

      DestinationAnswer answer;
      {
        // The responder runs with the mutex held, so it must not call methods of this destination
        // that lock, such as requests() or resume(). The early responder goes first, then the
        // ordinary one, and with neither the request body is echoed.
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (early)
          answer = early(request);
        else if (responder)
          answer = responder(request);
        else
          answer.body = request.body;
        if (answer.hold) ++held_requests;
      }
      changed.notify_all();

      if (answer.drop != Drop::none) {
        if (answer.drop == Drop::reset) {
          // Lingering switched on with zero seconds makes the later close send a reset instead of
          // an orderly end.
          const linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        return;  // closed by serve() without a TLS close
      }
      if (answer.hold) {
        // Nothing is sent; a read ends only when the client closes (or on stop).
        char scrap[256];
        while (!ec) stream.next_layer().read_some(net::buffer(scrap), ec);
        {
          // The raw read loop above skips TLS, so a TLS close message counts as plain bytes and it
          // is the end of the TCP stream, or an error, that is counted here.
          std::lock_guard lock(mutex);
          ++held_closes;
        }
        changed.notify_all();
        return;
      }
      // An early answer ends the connection because the unread body would otherwise be parsed as
      // the next request.
      if (!write_answer(stream, answer, message.keep_alive()) || answer.close_after || early)
        return;
    }
  }

  // Returns whether the connection may carry another request.
  bool write_answer(ssl::stream<tcp::socket>& stream, const DestinationAnswer& answer,
                    bool keep_alive) {
    // The first matching case below decides the form of the answer: endless chunk line, pause or
    // break, until close, then a plain response.
    boost::system::error_code ec;
    if (!answer.interim.empty()) net::write(stream, net::buffer(answer.interim), ec);
    if (answer.endless_chunk_line > 0) {
      // The head ends in "2;", a chunk size followed by an extension whose line end never comes.
      const std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                               " Answer\r\nTransfer-Encoding: chunked\r\n\r\n2;";
      net::write(stream, net::buffer(head), ec);
      const std::string piece(64 * 1024, 'e');
      // The amount is rounded up to whole pieces of 65536 bytes: a value of 100000 sends two,
      // 131072 in all. A client that hangs up ends the loop through ec.
      for (std::size_t sent = 0; !ec && sent < answer.endless_chunk_line; sent += piece.size())
        net::write(stream, net::buffer(piece), ec);
      return false;
    }
    if (answer.pause_after || answer.break_after) {
      const bool chunked = answer.framing == Framing::chunked;
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
      for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
      // The length names the full body even when the answer will break off, so the client can tell
      // that bytes are missing.
      head += chunked ? "Transfer-Encoding: chunked\r\n"
                      : "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      if (!keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      // A chunk starts with its size in hex, so 26 bytes give "1a". Empty input must yield
      // nothing, because a chunk of size zero would end the body.
      auto framed = [chunked](std::string_view bytes) {
        if (!chunked || bytes.empty()) return std::string(bytes);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return size + std::string(bytes) + "\r\n";
      };
      // Limited to the body's size, since a larger start position would make the second substr
      // throw.
      const std::size_t first = std::min(
          answer.body.size(), answer.pause_after ? *answer.pause_after : *answer.break_after);
      const std::string_view body = answer.body;
      int resumes_before = 0;
      {
        std::lock_guard lock(mutex);
        // Noted before the first part is sent. A test may call resume() as soon as it sees those
        // bytes, and a count taken later would already include that call and miss it.
        resumes_before = resumes;
      }
      net::write(stream, net::buffer(head + framed(body.substr(0, first))), ec);
      if (ec || answer.break_after) return false;
      {
        std::unique_lock lock(mutex);
        // Bounded only against a hang; the tests resume long before.
        changed.wait_for(lock, std::chrono::seconds(60),
                         [&] { return resumes > resumes_before || stopping; });
      }
      // Sent after a resume, and equally after the 60 seconds or a stop. With chunked framing the
      // zero chunk completes the body even if nothing was left to send.
      std::string rest = framed(body.substr(first));
      if (chunked) rest += "0\r\n\r\n";
      net::write(stream, net::buffer(rest), ec);
      return !ec && keep_alive;
    }
    if (answer.framing == Framing::until_close) {
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
      for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
      head += "Connection: close\r\n\r\n";
      net::write(stream, net::buffer(head), ec);
      if (!ec) net::write(stream, net::buffer(answer.body), ec);
      // No length is given, so the end of the stream ends the body. The TLS close message lets the
      // client tell a complete body from a truncated one.
      if (!ec) stream.shutdown(ec);
      return false;
    }
    http::response<http::string_body> response;
    response.result(answer.status);
    response.version(11);
    // insert adds a field even if the name exists, so repeated headers such as Set-Cookie all go
    // out.
    for (const auto& [n, v] : answer.headers) response.insert(n, v);
    response.body() = answer.body;
    response.keep_alive(keep_alive);
    if (answer.framing == Framing::chunked)
      response.chunked(true);
    else
      response.prepare_payload();
    http::write(stream, response, ec);
    return !ec && keep_alive;
  }
};

HttpsDestination::HttpsDestination(Certificate certificate)
    : impl_(std::make_unique<Impl>(certificate)) {}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
HttpsDestination::~HttpsDestination() = default;

std::uint16_t HttpsDestination::port() const { return impl_->port; }

std::string HttpsDestination::origin() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

// Takes effect with the next request that reaches the responder step, even on a connection that is
// already open.
void HttpsDestination::respond(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

void HttpsDestination::respond_early(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->early_responder = std::move(responder);
}

// Returns a copy, so the caller can inspect it while further requests arrive.
std::vector<RecordedRequest> HttpsDestination::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The counter is not reset, so after one held request later calls return true at once.
bool HttpsDestination::wait_for_held_request(std::chrono::seconds bound) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->held_requests > 0; });
}

bool HttpsDestination::wait_for_held_close(std::chrono::seconds bound) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->held_closes > 0; });
}

// The count covers all connections ended since construction, not since this call.
bool HttpsDestination::wait_for_ended_connections(int count, std::chrono::seconds bound) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->ended >= count; });
}

void HttpsDestination::close_idle() {
  std::unique_lock lock(impl_->mutex);
  const int ended_before = impl_->ended;
  // Copied because the connection threads change the set while the wait below has released the
  // mutex.
  const auto idle = impl_->idle_fds;
  for (int fd : idle) ::shutdown(fd, SHUT_RDWR);
  // Waits until that many more have ended: with 3 ended before and 2 idle, it waits for 5, up to
  // the bound.
  impl_->changed.wait_for(lock, kHangGuard, [&] {
    return impl_->ended >= ended_before + static_cast<int>(idle.size());
  });
}

// Releases the answers paused at this moment. A call made before an answer has noted the count has
// no effect on that answer.
void HttpsDestination::resume() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->resumes;
  }
  impl_->changed.notify_all();
}

// The acceptor reserves a free port and closes on return, so the number belongs to a port on which
// this function no longer listens.
std::uint16_t closed_port() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace lanjian::test
