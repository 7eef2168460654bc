// Stands in for secrets.cpp in the fuzz harnesses: the same forms (a token is 64 hexadecimal
// digits, its stored form another 64), without Argon2id's 64 MiB and tens of milliseconds per
// password, so the fuzzer spends its time on the requests rather than on hashing.
#include <cstdio>

#include "limits.hpp"
#include "secrets.hpp"

namespace lanjian::cloud {

bool init_secrets() { return true; }

std::string hash_password(std::string_view password) { return "cheap$" + std::string(password); }

bool verify_password(std::string_view hash, std::string_view password) {
  return hash == "cheap$" + std::string(password);
}

void verify_nothing(std::string_view) {}

std::string new_token() {
  static unsigned long long issued = 0;
  char t[limits::kTokenBytes * 2 + 1];
  std::snprintf(t, sizeof t, "%064llx", ++issued);
  return t;
}

std::optional<std::string> token_hash(std::string_view token) {
  if (token.size() != limits::kTokenBytes * 2) return std::nullopt;
  std::string h;
  for (char c : token) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    h += c == 'f' ? '0' : static_cast<char>(c + 1);  // not the token itself
  }
  return h;
}

}  // namespace lanjian::cloud
