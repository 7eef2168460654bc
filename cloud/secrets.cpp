/*
 * Hashes and checks passwords with libsodium and makes random hexadecimal tokens and the digests
 * that stand for them. Hashing and verifying each hold one slot of a process-wide counter while
 * they run, so callers beyond limits::kConcurrentHashes wait their turn. init_secrets comes first,
 * since it starts the library and prepares the hash that verify_nothing checks against.
 */
#include "secrets.hpp"

#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "limits.hpp"

namespace lanjian::cloud {
namespace {

// Bounds the memory of concurrent hashes (64 MiB each).
class Slots {
 public:
  void acquire() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return used_ < limits::kConcurrentHashes; });
    ++used_;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      --used_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int used_ = 0;
};

Slots& slots() {
  static Slots s;
  return s;
}

struct SlotGuard {
  SlotGuard() { slots().acquire(); }
  ~SlotGuard() { slots().release(); }
  SlotGuard(const SlotGuard&) = delete;
};

std::string to_hex(const unsigned char* data, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL, so 32 bytes need 65 characters here; pop_back
  // then leaves 64.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

const std::string& dummy_hash() {
  // Made once, from init_secrets, so that no later verify_nothing pays for a hash on top of its
  // verification. Its slot is free again before verify_password takes one.
  static const std::string h = hash_password("lanjian-timing-equaliser");
  return h;
}

}  // namespace

bool init_secrets() {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return false;
  (void)dummy_hash();
  return true;
}

std::string hash_password(std::string_view password) {
  SlotGuard slot;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  return out;
}

bool verify_password(std::string_view hash, std::string_view password) {
  SlotGuard slot;
  std::string h(hash);  // needs a terminated string
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

void verify_nothing(std::string_view password) { (void)verify_password(dummy_hash(), password); }

std::string new_token() {
  unsigned char raw[limits::kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  std::string t = to_hex(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return t;
}

std::string new_request_id() {
  unsigned char raw[limits::kRequestIdBytes];
  randombytes_buf(raw, sizeof raw);
  return to_hex(raw, sizeof raw);
}

std::optional<std::string> token_hash(std::string_view token) {
  if (token.size() != limits::kTokenBytes * 2) return std::nullopt;
  unsigned char raw[limits::kTokenBytes];
  std::size_t len = 0;
  // With no end pointer, a character that is not hexadecimal fails the call. Upper-case digits
  // decode to the same bytes and so give the same digest.
  if (sodium_hex2bin(raw, sizeof raw, token.data(), token.size(), nullptr, &len, nullptr) != 0 ||
      len != sizeof raw) {
    return std::nullopt;
  }
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, raw, sizeof raw, nullptr, 0);
  return to_hex(digest, sizeof digest);
}

}  // namespace lanjian::cloud
