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
// A token not used for this long is void (the learner signs in again); each use renews it, at
// most once per kTokenRenewal so that signed-in calls seldom write.
inline constexpr std::chrono::hours kTokenLifetime{30 * 24};
inline constexpr std::chrono::hours kTokenRenewal{1};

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

// The dates an account's record holds: from this one to today in the zone furthest ahead
// (UTC+14), plus a day for a device clock that runs fast; sent days outside are left out.
inline constexpr const char* kFirstDate = "2000-01-01";
inline constexpr std::chrono::seconds kLatestDateAhead{(14 + 24) * 60 * 60};
// The days and review cards of a sync answer stay below this many bytes together, so that the
// whole answer (with 23 positions and a name) stays below the relay's answer limit of 2,100,000
// bytes. A sync that would store more is refused and stores nothing. Every entry of all 23 books
// (84,231 word keys of at most 8 characters) spread over ten years of dates takes about
// 1,000,000; a card takes about 60, so some 16,000 cards fit beside such days.
inline constexpr std::size_t kMaxAnswerRecordBytes = 2'000'000;
// Review cards per sync request, and the bounds of a card's fields: stability in days (the
// scheduler's own bound is 36,500), difficulty 1 to 10, counts, state 0 to 3 (new, learning,
// review, relearning), the last review a time in milliseconds like a version.
inline constexpr std::size_t kMaxSyncCards = 100'000;
inline constexpr double kMaxStability = 100'000;
inline constexpr std::int64_t kMaxCardCount = 1'000'000;
inline constexpr std::int64_t kMaxCardState = 3;

// Chat: message length in characters after trimming, and the page size of /api/chat.
inline constexpr std::size_t kMessageMin = 1;
inline constexpr std::size_t kMessageMax = 1000;
inline constexpr int kChatPage = 50;

// Failed sign-ins within the window: at most this many per name from one client address, and
// per client address over all names. The name's limit is kept per address so that a guesser
// elsewhere cannot lock the owner out. The address limit only stops one address spraying many
// names; it is high because a school or a household shares one address, and reaching it stops
// everyone behind that address until old failures leave the window.
inline constexpr int kFailuresPerName = 5;
inline constexpr int kFailuresPerAddress = 100;
inline constexpr std::chrono::seconds kFailureWindow{15 * 60};

// Registrations (each one hashes a password) per client address within the window.
inline constexpr int kRegistrationsPerAddress = 50;
inline constexpr std::chrono::seconds kRegistrationWindow{60 * 60};

// Friend requests per sender within an hour, and to one other account within a day (so a
// request the other side removed cannot be sent again and again).
inline constexpr int kInvitesPerSender = 30;
inline constexpr std::chrono::seconds kInviteWindow{60 * 60};
inline constexpr int kInvitesPerPair = 3;
inline constexpr std::chrono::seconds kPairInviteWindow{24 * 60 * 60};

// Chat messages per sender within the window.
inline constexpr int kMessagesPerSender = 300;
inline constexpr std::chrono::seconds kMessageWindow{60 * 60};

// Every this many counted events, the events older than the longest window are deleted.
inline constexpr unsigned kThrottleSweepEvery = 1000;
inline constexpr std::chrono::seconds kLongestThrottleWindow = kPairInviteWindow;

// Password hashing (Argon2id, libsodium's interactive preset) runs at most this many at once, so
// a burst of sign-ins cannot take more than this many times 64 MiB. The calls that hash run on
// this many threads of their own, apart from the workers.
inline constexpr int kConcurrentHashes = 4;

// Connection deadlines: the TLS handshake, writing an answer, waiting for and reading the next
// request of a connection, and the TLS close.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kCloseTimeout{5};

// Open connections at the most (lower when the process may open fewer descriptors; the rest are
// kept for the database and files). Past it, the connection idle longest is closed for the new
// one; when none is idle, the new one is closed. A failed accept (descriptors run out) waits
// kAcceptRetry before the next.
inline constexpr std::size_t kMaxConnections = 10'000;
inline constexpr std::size_t kReservedDescriptors = 128;
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

// Threads: network (TLS, HTTP) and workers (database). Database connections per process equal
// the workers plus the hashing threads. SQLite runs in the process and writes one transaction at
// a time, so a few workers keep it busy; a PostgreSQL worker mostly waits for the server's
// answers and its commits' flushes, so more of them keep more syncs in flight (the server's
// max_connections must allow every instance's connections).
inline constexpr int kIoThreads = 4;
inline constexpr int kWorkerThreads = 8;
inline constexpr int kPostgresWorkerThreads = 24;

// SQLite waits this long for the write lock before a request fails.
inline constexpr int kSqliteBusyMs = 15'000;

inline constexpr const char* kDefaultTimezone = "Asia/Shanghai";

}  // namespace lanjian::cloud::limits
