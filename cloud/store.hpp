// The service's storage: one interface, two implementations (SQLite, PostgreSQL).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanjian::cloud {

// Thrown when the database cannot be reached or a statement fails; the request answers 500.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct User {
  std::int64_t id = 0;
  std::string name;
  std::string password_hash;
  bool disabled = false;
};

struct Position {
  std::int64_t index = 0;
  std::int64_t version = 0;
};

// What a sync sends: each date with its word keys in the sent order (`count` keys of `keys`
// from `first`), and one position per book. The views point into the request's text or into
// `texts`.
struct SentDay {
  std::string_view date;
  std::size_t first = 0, count = 0;
};
// A review card: its word key, its fields as the JSON array the service stores and answers
// ([due date, stability, difficulty, reps, lapses, state, last review]), and that last review's
// time in milliseconds, by which the later card of a word wins.
struct Card {
  std::string key;
  std::string fields;
  std::int64_t last = 0;
};
struct SyncInput {
  std::vector<SentDay> days;
  std::vector<std::string_view> keys;
  std::vector<Position> positions;
  std::vector<Card> cards;
  std::deque<std::string> texts;
  std::shared_ptr<const void> backing;  // what else the views point into (a parsed document)
};

// A stored day: its date key and its word keys in their stored order, comma-joined (word keys
// are digits and a hyphen, never a comma).
struct StoredDay {
  std::string date;
  std::string keys;
};

// Calls f(key) for each word key of a comma-joined list, in order.
template <class F>
void for_each_word_key(std::string_view joined, F&& f) {
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(',', start);
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) f(joined.substr(start, end - start));
    start = end + 1;
  }
}

struct SyncResult {
  std::vector<StoredDay> days;      // by date key
  std::vector<Position> positions;  // one per book
  std::vector<Card> cards;          // by word key
  // The merged days and cards would not fit the answer (limits::kMaxAnswerRecordBytes): nothing
  // was stored.
  bool full = false;
};

// The bytes `days` take in a sync answer: "date":["key",...] per day, joined by commas.
inline std::size_t answer_day_bytes(const std::vector<StoredDay>& days) {
  std::size_t n = 0;
  for (const auto& d : days) {
    for_each_word_key(d.keys, [&](std::string_view k) { n += k.size() + 3; });
    n += d.date.size() + 6;  // quotes, colon, brackets, the comma before the next day
  }
  return n;
}

// The bytes days and cards take in a sync answer ("key":[...] per card, joined by commas).
inline std::size_t answer_record_bytes(const SyncResult& r) {
  std::size_t n = answer_day_bytes(r.days);
  for (const auto& c : r.cards) n += c.key.size() + c.fields.size() + 4;
  return n;
}

struct FriendItem {
  std::int64_t id = 0;
  std::int64_t sender = 0;
  std::int64_t recipient = 0;
  bool accepted = false;
};

struct FriendView {
  FriendItem item;
  std::string other_name;
  std::int64_t unread = 0;
};

struct Message {
  std::int64_t id = 0;
  std::int64_t sender = 0;
  std::string body;
  std::int64_t ts = 0;
};

struct ChatPage {
  std::vector<Message> items;  // oldest first
  bool more = false;
};

enum class Outcome { ok, taken };

struct Counts {
  std::int64_t users = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Accounts. `name_key` is the lower-case form that makes names unique without regard to case.
  virtual std::optional<User> user_by_name(std::string_view name_key) = 0;
  virtual std::optional<User> user_by_id(std::int64_t id) = 0;
  // The new account's id, or nullopt when the name is taken.
  virtual std::optional<std::int64_t> create_user(std::string_view name, std::string_view name_key,
                                                  std::string_view password_hash,
                                                  std::int64_t now_ms) = 0;
  virtual Outcome rename(std::int64_t user, std::string_view name, std::string_view name_key) = 0;
  // Sets the hash and revokes every token of the account except `keep_token`.
  virtual void set_password(std::int64_t user, std::string_view password_hash,
                            std::string_view keep_token) = 0;
  // Enabling revokes every token of the account; a disabled one keeps them, so that a call
  // with one can be told the account is disabled.
  virtual void set_disabled(std::int64_t user, bool disabled) = 0;
  virtual std::vector<User> users() = 0;

  // Tokens, by the hash of the token (never the token itself).
  virtual void add_token(std::string_view token_hash, std::int64_t user, std::int64_t now_ms) = 0;
  // The account of a token, when the token exists, was issued or renewed within
  // limits::kTokenLifetime and was issued within limits::kTokenMaxAge, disabled or not; renews
  // the token.
  virtual std::optional<User> user_by_token(std::string_view token_hash, std::int64_t now_ms) = 0;
  virtual void delete_token(std::string_view token_hash) = 0;

  // Merges the sent days and positions into the account's in one transaction and answers the
  // merged whole.
  virtual SyncResult sync(std::int64_t user, const SyncInput& sent) = 0;
  virtual std::size_t day_count(std::int64_t user, std::string_view date) = 0;

  // Friends. One item per pair of accounts; `invite` answers taken when the pair has one.
  virtual Outcome invite(std::int64_t from, std::int64_t to, std::int64_t now_ms) = 0;
  virtual std::optional<FriendItem> friend_item(std::int64_t id) = 0;
  virtual void accept(std::int64_t id) = 0;
  virtual void remove_friend(std::int64_t id) = 0;
  virtual std::vector<FriendView> friends(std::int64_t user) = 0;

  // Throttles' events. add_event counts an event for `key` at `now_ms` and answers its id, or
  // nullopt when `limit` events of the key are newer than `since_ms`; parallel calls for one key
  // run one after the other, so none of them passes a limit another one reached.
  virtual std::optional<std::int64_t> add_event(std::string_view key, int limit,
                                                std::int64_t since_ms, std::int64_t now_ms) = 0;
  virtual void remove_event(std::int64_t id) = 0;
  virtual void clear_events(std::string_view key) = 0;
  // Deletes every event older than `before_ms`.
  virtual void forget_events(std::int64_t before_ms) = 0;

  // Messages belong to the pair of accounts, so they outlive a removed friend item.
  virtual std::int64_t add_message(std::int64_t sender, std::int64_t recipient,
                                   std::string_view body, std::int64_t ts) = 0;
  // The newest page (older than `before` when given), oldest first; marks what `reader`
  // received up to the newest message of the page as read.
  virtual ChatPage chat(std::int64_t reader, std::int64_t other, std::optional<std::int64_t> before,
                        int page_size) = 0;
};

// Opens the store of a `--db` URL ("sqlite:PATH" or "postgresql://..."), making its tables or
// bringing an earlier release's store forward (schema.hpp). Throws StoreError with a one-line
// reason when it cannot, a store written by a later release included.
std::unique_ptr<Store> open_store(const std::string& url, int connections);

}  // namespace lanjian::cloud
