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
// However often it is used, a token ends this long after it was issued, so that a token copied
// once does not stay good for as long as its owner keeps the device in use.
inline constexpr std::chrono::hours kTokenMaxAge{180 * 24};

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
// Calls that hash a password wait in a bounded queue; past it they are answered 503 at once (with
// Retry-After) instead of queueing for ever. At about 170 ms a hash, 64 waiting calls are about
// 2.7 s of work for the 4 threads, so a learner in the queue is answered within 5 s, and a class
// signing in together at the start of a lesson still fits. Address groups take turns in it, and
// sign-ins from addresses that failed recently wait behind every other call (see HashQueue).
inline constexpr std::size_t kHashQueue = 64;
// The service-wide budget of failed sign-ins: once this many address groups failed within the
// window, sign-ins from addresses that failed within kFailureWindow are answered 503 without
// hashing, until the groups leave the window. Learners' typing errors stay far below it; a
// guessing flood from many addresses reaches it in seconds, and the addresses without failures
// (the learners) are still hashed, ahead of the flood. One address failing again and again is
// the per-address limit's to stop (kFailuresPerAddress), so it counts once per window.
inline constexpr int kFailureBudget = 100;
inline constexpr std::chrono::seconds kFailureBudgetWindow{60};
// Address groups the process remembers failures of (the ledger's memory stays below ~10 MB).
inline constexpr std::size_t kFailureLedgerGroups = 100'000;
// The Retry-After of a call refused because the queue is full, and of one refused by the budget.
inline constexpr std::chrono::seconds kBusyRetryAfter{5};
inline constexpr std::chrono::seconds kBudgetRetryAfter = kFailureBudgetWindow;

// Connection deadlines: the TLS handshake; waiting for the next request; from a request's first
// byte, its line and headers (short, so that a client sending its head byte by byte cannot hold a
// connection; the desktop program sends a head in one piece, and 10 s leave room for a few lost
// packets on a slow link) and the whole request; writing an answer; the TLS close.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kHeadTimeout{10};
inline constexpr std::chrono::seconds kRequestReadTimeout{60};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kCloseTimeout{5};
// How long a stop waits for the requests in flight and the connections closing; past it the
// process ends anyway, as a supervisor would end it, so a stop never hangs on one connection.
inline constexpr std::chrono::seconds kStopGrace{15};

// Bytes read from a connection and not yet parsed: a request head (Beast's parser takes at most
// 8 KiB of it) and what came with it, a chunk-size line with its extensions, or a trailer. Past
// it the request is refused with 400 and the connection closed, so that a client cannot make
// the service hold an endless line. The loopback server keeps the same limit.
inline constexpr std::size_t kMaxUnparsedBytes = 64 * 1024;
// After a refusal that closes the connection with a request unread, what the client still sends
// is read and dropped for this long (and up to this many bytes) before the close, so that closing
// with unread bytes does not reset the connection and destroy the answer on its way.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kLingerBytes = 4'000'000;

// Open connections at the most (lower when the process may open fewer descriptors; the rest are
// kept for the database and files). Past it, the connection idle longest (waiting for its TLS
// handshake or a request, or still sending its head) is closed for the new one; when none is,
// the new one is closed. A failed accept (descriptors run out) waits kAcceptRetry before the
// next.
inline constexpr std::size_t kMaxConnections = 10'000;
inline constexpr std::size_t kReservedDescriptors = 128;
inline constexpr std::chrono::milliseconds kAcceptRetry{100};
// Open connections per client address group (see address_group; behind --trust-proxy, the
// balancer's own connections are not counted, and requests in progress count under the address
// it forwards). Past it, that group's own connection idle longest makes room, or the new one is
// closed: one address cannot take the whole table, however many connections it opens. High
// enough for a school behind one address (the desktop program holds one connection while it is
// in use); a larger one sees its oldest idle connections recycled.
inline constexpr std::size_t kConnectionsPerAddress = 256;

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

// The health and metrics listener (plain HTTP, loopback by default): its default address, used
// when --listen names a fixed port (with --listen's port 0 it takes a free port too, so that
// services started for tests or trials never collide); the connections it holds at once (past
// it a new one is closed); its deadlines for reading a request and writing an answer; the
// largest request body it reads; and how long /readyz waits for the store before answering 503.
inline constexpr const char* kDefaultAdminListen = "127.0.0.1:8444";
inline constexpr std::size_t kMaxAdminConnections = 32;
inline constexpr std::chrono::seconds kAdminRequestTimeout{10};
inline constexpr std::size_t kMaxAdminBodyBytes = 4096;
inline constexpr std::chrono::milliseconds kReadyTimeout{5000};

// Request ids taken from a trusted proxy's X-Request-Id: at most this long, of letters, digits
// and "-_.:+/=@~" (a UUID, nginx's $request_id, base64); any other is replaced by one of ours.
inline constexpr std::size_t kMaxRequestIdLength = 128;
// Random bytes of a request id the service makes (sent as 32 hexadecimal digits).
inline constexpr std::size_t kRequestIdBytes = 16;

}  // namespace lanjian::cloud::limits
