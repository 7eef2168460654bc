// Every limit and default of the cloud service in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lanjian::cloud::limits {

// Word books the page knows; every sync answer carries one position per book.
inline constexpr int kBooks = 23;

// Account names: 3 to 32 characters of A-Z, a-z, 0-9, "_", "." and "-".
inline constexpr std::size_t kNameMin = 3;
inline constexpr std::size_t kNameMax = 32;
// Passwords, counted in UTF-16 code units as the page counts them (an emoji counts 2).
inline constexpr std::size_t kPasswordMin = 12;
inline constexpr std::size_t kPasswordMax = 128;

// Random bytes of a session token (sent as 64 hexadecimal digits).
inline constexpr std::size_t kTokenBytes = 32;

// A request body larger than this is refused before parsing; the relay sends at most 2,000,000.
inline constexpr std::size_t kMaxBodyBytes = 2'100'000;
// Per sync request: dates, word keys per date, word keys in all.
inline constexpr std::size_t kMaxSyncDates = 20'000;
inline constexpr std::size_t kMaxKeysPerDate = 20'000;
inline constexpr std::size_t kMaxSyncKeys = 400'000;
// Digits on each side of the hyphen of a word key.
inline constexpr std::size_t kMaxKeyDigits = 9;
// Largest entry index and version accepted in a position pair (versions are milliseconds).
inline constexpr std::int64_t kMaxEntryIndex = 10'000'000;
inline constexpr std::int64_t kMaxVersion = 9'007'199'254'740'991;  // 2^53 - 1, exact in JS

// Chat: message length in characters after trimming, and the page size of /api/chat.
inline constexpr std::size_t kMessageMin = 1;
inline constexpr std::size_t kMessageMax = 1000;
inline constexpr int kChatPage = 50;

// Failed sign-ins within the window: at most this many per name, and per client address. The
// address limit only stops one address spraying many names; it is high because a school or a
// household shares one address, and reaching it locks out everyone behind that address.
inline constexpr int kFailuresPerName = 5;
inline constexpr int kFailuresPerAddress = 100;
inline constexpr std::chrono::seconds kFailureWindow{15 * 60};

// Password hashing (Argon2id, libsodium's interactive preset) runs at most this many at once, so
// a burst of sign-ins cannot take more than this many times 64 MiB.
inline constexpr int kConcurrentHashes = 4;

// Connection deadlines: the TLS handshake, writing an answer, waiting for and reading the next
// request of a connection, and the TLS close.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kCloseTimeout{5};

// Threads: network (TLS, HTTP) and workers (database, hashing). Database connections per
// process equal the workers.
inline constexpr int kIoThreads = 4;
inline constexpr int kWorkerThreads = 8;

// SQLite waits this long for the write lock before a request fails.
inline constexpr int kSqliteBusyMs = 15'000;

inline constexpr const char* kDefaultTimezone = "Asia/Shanghai";

}  // namespace lanjian::cloud::limits
