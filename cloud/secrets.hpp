// Passwords and tokens: Argon2id hashes, random tokens, and the hash under which a token is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanjian::cloud {

// Call once before any other function here; false when libsodium cannot start.
bool init_secrets();

// Argon2id with libsodium's interactive limits, in its self-describing text form. Blocking
// (tens of milliseconds); callers run it on worker threads. At most a few run at once.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view hash, std::string_view password);
// Spends the time of one verification, so an unknown name answers as slowly as a wrong password.
void verify_nothing(std::string_view password);

// A new session token: 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_token();
// A new request id: limits::kRequestIdBytes random bytes as lower-case hexadecimal digits.
std::string new_request_id();

// The stored form of a token (BLAKE2b-256 of its bytes, hexadecimal), or nullopt when the text
// is not a token's form.
std::optional<std::string> token_hash(std::string_view token);

}  // namespace lanjian::cloud
