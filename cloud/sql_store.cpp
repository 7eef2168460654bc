// The store's logic, written once over the connection layer; open_store picks the database.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

#include "limits.hpp"
#include "merge.hpp"
#include "schema.hpp"
#include "sql_conn.hpp"
#include "store.hpp"

namespace lanjian::cloud {
namespace {

using detail::Conn;
using detail::ConstraintViolation;
using detail::Row;

std::int64_t num(const std::optional<std::string>& v) {
  if (!v) return 0;
  try {
    return std::stoll(*v);
  } catch (const std::exception&) {
    throw StoreError("unexpected value in the database: " + *v);
  }
}

std::int64_t lifetime_ms() { return std::chrono::milliseconds(limits::kTokenLifetime).count(); }
std::int64_t max_age_ms() { return std::chrono::milliseconds(limits::kTokenMaxAge).count(); }

// Every query of accounts selects these columns of `users u` first, read by to_user; `rest`
// may add columns (", t.renewed FROM ...") or start at FROM.
std::string user_query(const char* rest) {
  return std::string("SELECT u.id, u.name, u.password_hash, u.disabled ") + rest;
}

User to_user(const Row& r) {
  return User{num(r[0]), r[1].value_or(""), r[2].value_or(""), num(r[3]) != 0};
}

// Reads the account's sync counter, days, positions and review cards in one statement (one
// round trip, and one snapshot of the four tables); answers the counter. A counter unchanged at write time
// proves that the rows read were exactly that state.
std::int64_t load_sync_state(Conn& c, std::int64_t user, SyncResult& out) {
  auto rows = c.query(
      "SELECT 0, CAST(sync_counter AS TEXT), NULL, NULL FROM users WHERE id = ? UNION ALL "
      "SELECT 1, date, keys, NULL FROM days WHERE user_id = ? UNION ALL "
      "SELECT 2, CAST(book AS TEXT), CAST(idx AS TEXT), CAST(version AS TEXT) FROM positions "
      "WHERE user_id = ? UNION ALL "
      "SELECT 3, word_key, fields, CAST(reviewed AS TEXT) FROM cards WHERE user_id = ?",
      {user, user, user, user});
  std::int64_t counter = 0;
  out.days.reserve(rows.size());
  out.positions.assign(limits::kBooks, Position{});
  for (auto& r : rows) {
    auto kind = num(r[0]);
    if (kind == 0) {
      counter = num(r[1]);
    } else if (kind == 1) {
      out.days.push_back({std::move(r[1]).value_or(""), std::move(r[2]).value_or("")});
    } else if (kind == 3) {
      out.cards.push_back(
          {std::move(r[1]).value_or(""), std::move(r[2]).value_or(""), num(r[3])});
    } else if (auto book = num(r[1]); book >= 0 && book < limits::kBooks) {
      out.positions[book] = {num(r[2]), num(r[3])};
    }
  }
  std::sort(out.cards.begin(), out.cards.end(),
            [](const Card& a, const Card& b) { return a.key < b.key; });
  std::sort(out.days.begin(), out.days.end(),
            [](const StoredDay& a, const StoredDay& b) { return a.date < b.date; });
  return counter;
}

// A fixed set of connections shared by the worker threads; a request holds one for its length.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    Lease(const Lease&) = delete;
    ~Lease() { pool_.release(std::move(conn_)); }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool& pool_;
    std::unique_ptr<Conn> conn_;
  };

  void add(std::unique_ptr<Conn> c) { free_.push_back(std::move(c)); }
  Lease acquire() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    auto c = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(c));
  }

 private:
  void release(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(m_);
      free_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> free_;
};

class SqlStore : public Store {
 public:
  // `writers`, when given, holds the connections of write transactions; else they come from
  // `pool` like every other statement.
  SqlStore(std::unique_ptr<Pool> pool, std::unique_ptr<Pool> writers)
      : pool_(std::move(pool)), writers_(std::move(writers)) {}

 private:
  Pool::Lease read() { return pool_->acquire(); }

  // The account of the first row of "SELECT <the user columns> " + `from_where`.
  std::optional<User> one_user(const char* from_where, detail::Param param) {
    auto lease = read();
    auto rows = lease->query(user_query(from_where), {param});
    if (rows.empty()) return std::nullopt;
    return to_user(rows[0]);
  }

  template <class F>
  auto write(F&& f) {
    auto lease = (writers_ ? *writers_ : *pool_).acquire();
    lease->begin_write();
    try {
      auto r = f(*lease);
      lease->commit();
      return r;
    } catch (...) {
      lease->rollback();
      throw;
    }
  }

 public:
  std::optional<User> user_by_name(std::string_view name_key) override {
    return one_user("FROM users u WHERE u.name_key = ?", name_key);
  }

  std::optional<User> user_by_id(std::int64_t id) override {
    return one_user("FROM users u WHERE u.id = ?", id);
  }

  std::optional<std::int64_t> create_user(std::string_view name, std::string_view name_key,
                                          std::string_view password_hash,
                                          std::int64_t now_ms) override {
    auto lease = read();
    try {
      auto rows = lease->query(
          "INSERT INTO users (name, name_key, password_hash, disabled, created) VALUES (?, ?, ?, "
          "0, ?) RETURNING id",
          {name, name_key, password_hash, now_ms});
      return num(rows.at(0).at(0));
    } catch (const ConstraintViolation&) {
      return std::nullopt;
    }
  }

  Outcome rename(std::int64_t user, std::string_view name, std::string_view name_key) override {
    auto lease = read();
    try {
      lease->query("UPDATE users SET name = ?, name_key = ? WHERE id = ?", {name, name_key, user});
      return Outcome::ok;
    } catch (const ConstraintViolation&) {
      return Outcome::taken;
    }
  }

  void set_password(std::int64_t user, std::string_view password_hash,
                    std::string_view keep_token) override {
    write([&](Conn& c) {
      c.query("UPDATE users SET password_hash = ? WHERE id = ?", {password_hash, user});
      c.query("DELETE FROM tokens WHERE user_id = ? AND hash <> ?", {user, keep_token});
      return 0;
    });
  }

  void set_disabled(std::int64_t user, bool disabled) override {
    write([&](Conn& c) {
      c.query("UPDATE users SET disabled = ? WHERE id = ?", {std::int64_t{disabled ? 1 : 0}, user});
      // A disabled account's tokens stay until it is enabled again, so that its devices are told
      // why they are signed out; enabling starts it with none.
      if (!disabled) c.query("DELETE FROM tokens WHERE user_id = ?", {user});
      return 0;
    });
  }

  std::vector<User> users() override {
    auto lease = read();
    std::vector<User> out;
    for (auto& r : lease->query(user_query("FROM users u ORDER BY u.id"), {})) {
      out.push_back(to_user(r));
      out.back().password_hash.clear();  // the list never needs it
    }
    return out;
  }

  void add_token(std::string_view token_hash, std::int64_t user, std::int64_t now_ms) override {
    auto lease = read();
    // The account's expired tokens go as a new one comes, so the table holds live ones only.
    lease->query("DELETE FROM tokens WHERE user_id = ? AND (renewed < ? OR created < ?)",
                 {user, now_ms - lifetime_ms(), now_ms - max_age_ms()});
    lease->query("INSERT INTO tokens (hash, user_id, created, renewed) VALUES (?, ?, ?, ?)",
                 {token_hash, user, now_ms, now_ms});
  }

  std::optional<User> user_by_token(std::string_view token_hash, std::int64_t now_ms) override {
    auto lease = read();
    auto rows = lease->query(
        user_query(", t.renewed FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ? "
                   "AND t.renewed >= ? AND t.created >= ?"),
        {token_hash, now_ms - lifetime_ms(), now_ms - max_age_ms()});
    if (rows.empty()) return std::nullopt;
    // Renewed at most once per kTokenRenewal, so a signed-in call writes seldom.
    if (num(rows[0][4]) < now_ms - std::chrono::milliseconds(limits::kTokenRenewal).count())
      lease->query("UPDATE tokens SET renewed = ? WHERE hash = ?", {now_ms, token_hash});
    return to_user(rows[0]);
  }

  void delete_token(std::string_view token_hash) override {
    read()->query("DELETE FROM tokens WHERE hash = ?", {token_hash});
  }

  // The merge reads and merges outside the write lock, then writes under it only when the
  // account's sync counter has not moved meanwhile (else it reads again); the last attempt
  // reads under the lock. So the lock is held for the few changed rows, not for the whole map,
  // and a sync that changes nothing writes nothing.
  SyncResult sync(std::int64_t user, const SyncInput& sent) override {
    constexpr int kOptimisticAttempts = 3;
    for (int attempt = 0;; ++attempt) {
      bool locked = attempt == kOptimisticAttempts;
      SyncResult out;
      Changes changes;
      std::int64_t seen = 0;
      if (!locked) {
        auto lease = read();
        seen = load_sync_state(*lease, user, out);
        changes = merge(out, sent);
        if (changes.empty()) return out;
        if (changes.grows() && answer_record_bytes(out) > limits::kMaxAnswerRecordBytes) {
          out.full = true;
          return out;
        }
      }
      bool done = write([&](Conn& c) {
        std::int64_t now = seen;
        if (locked) {
          c.lock_user(user);
          out = {};
          now = load_sync_state(c, user, out);
          changes = merge(out, sent);
          if (changes.empty()) return true;
          if (changes.grows() && answer_record_bytes(out) > limits::kMaxAnswerRecordBytes) {
            out.full = true;
            return true;
          }
        }
        // Moves the counter on only from the value the merge read, so the same statement
        // checks that no other sync of this account came in between. It also takes the
        // account's row lock, and PostgreSQL tests the condition again on the newest row when
        // it had to wait for another sync's commit.
        if (c.query("UPDATE users SET sync_counter = ? WHERE id = ? AND sync_counter = ? "
                    "RETURNING id",
                    {now + 1, user, now})
                .empty()) {
          return false;  // another sync of this account came first: merge again
        }
        for (const auto& date : changes.dates) {
          c.query(
              "INSERT INTO days (user_id, date, keys) VALUES (?, ?, ?) ON CONFLICT (user_id, "
              "date) DO UPDATE SET keys = excluded.keys",
              {user, std::string_view(date), std::string_view(find_day(out, date)->keys)});
        }
        for (int book : changes.books) {
          c.query(
              "INSERT INTO positions (user_id, book, idx, version) VALUES (?, ?, ?, ?) ON "
              "CONFLICT (user_id, book) DO UPDATE SET idx = excluded.idx, version = "
              "excluded.version",
              {user, std::int64_t{book}, out.positions[book].index, out.positions[book].version});
        }
        for (const auto& key : changes.cards) {
          const Card& card = *find_card(out, key);
          c.query(
              "INSERT INTO cards (user_id, word_key, fields, reviewed) VALUES (?, ?, ?, ?) ON "
              "CONFLICT (user_id, word_key) DO UPDATE SET fields = excluded.fields, reviewed = "
              "excluded.reviewed",
              {user, std::string_view(card.key), std::string_view(card.fields), card.last});
        }
        return true;
      });
      if (done) return out;
    }
  }

  std::size_t day_count(std::int64_t user, std::string_view date) override {
    auto lease = read();
    auto rows = lease->query("SELECT keys FROM days WHERE user_id = ? AND date = ?", {user, date});
    std::size_t n = 0;
    if (!rows.empty()) for_each_word_key(rows[0][0].value_or(""), [&](std::string_view) { ++n; });
    return n;
  }

  Outcome invite(std::int64_t from, std::int64_t to, std::int64_t now_ms) override {
    auto lease = read();
    try {
      lease->query(
          "INSERT INTO friends (sender, recipient, lo, hi, accepted, created) VALUES (?, ?, ?, ?, "
          "0, ?)",
          {from, to, std::min(from, to), std::max(from, to), now_ms});
      return Outcome::ok;
    } catch (const ConstraintViolation&) {
      return Outcome::taken;
    }
  }

  std::optional<FriendItem> friend_item(std::int64_t id) override {
    auto lease = read();
    auto rows =
        lease->query("SELECT id, sender, recipient, accepted FROM friends WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    const auto& r = rows[0];
    return FriendItem{num(r[0]), num(r[1]), num(r[2]), num(r[3]) != 0};
  }

  void accept(std::int64_t id) override {
    read()->query("UPDATE friends SET accepted = 1 WHERE id = ?", {id});
  }

  void remove_friend(std::int64_t id) override {
    read()->query("DELETE FROM friends WHERE id = ?", {id});
  }

  std::vector<FriendView> friends(std::int64_t user) override {
    auto lease = read();
    auto rows = lease->query(
        "SELECT f.id, f.sender, f.recipient, f.accepted, u.name, (SELECT COUNT(*) FROM messages m "
        "WHERE m.lo = f.lo AND m.hi = f.hi AND m.recipient = ? AND m.is_read = 0) FROM friends f "
        "JOIN users u ON u.id = (CASE WHEN f.sender = ? THEN f.recipient ELSE f.sender END) "
        "WHERE f.sender = ? OR f.recipient = ? ORDER BY f.id",
        {user, user, user, user});
    std::vector<FriendView> out;
    for (auto& r : rows) {
      FriendView v{{num(r[0]), num(r[1]), num(r[2]), num(r[3]) != 0}, r[4].value_or(""), 0};
      if (v.item.accepted) v.unread = num(r[5]);
      out.push_back(std::move(v));
    }
    return out;
  }

  std::optional<std::int64_t> add_event(std::string_view key, int limit, std::int64_t since_ms,
                                        std::int64_t now_ms) override {
    return write([&](Conn& c) -> std::optional<std::int64_t> {
      c.lock_key(key);
      auto counted =
          c.query("SELECT COUNT(*) FROM events WHERE key = ? AND at > ?", {key, since_ms});
      if (num(counted.at(0).at(0)) >= limit) return std::nullopt;
      return num(c.query("INSERT INTO events (key, at) VALUES (?, ?) RETURNING id", {key, now_ms})
                     .at(0)
                     .at(0));
    });
  }

  void remove_event(std::int64_t id) override {
    read()->query("DELETE FROM events WHERE id = ?", {id});
  }

  void clear_events(std::string_view key) override {
    read()->query("DELETE FROM events WHERE key = ?", {key});
  }

  void forget_events(std::int64_t before_ms) override {
    read()->query("DELETE FROM events WHERE at < ?", {before_ms});
  }

  std::int64_t add_message(std::int64_t sender, std::int64_t recipient, std::string_view body,
                           std::int64_t ts) override {
    auto lease = read();
    auto rows = lease->query(
        "INSERT INTO messages (lo, hi, sender, recipient, body, ts, is_read) VALUES (?, ?, ?, ?, "
        "?, ?, 0) RETURNING id",
        {std::min(sender, recipient), std::max(sender, recipient), sender, recipient, body, ts});
    return num(rows.at(0).at(0));
  }

  ChatPage chat(std::int64_t reader, std::int64_t other, std::optional<std::int64_t> before,
                int page_size) override {
    auto lease = read();
    std::int64_t lo = std::min(reader, other), hi = std::max(reader, other);
    auto rows = lease->query(
        "SELECT id, sender, body, ts, recipient, is_read FROM messages WHERE lo = ? AND hi = ? "
        "AND id < ? ORDER BY id DESC LIMIT ?",
        {lo, hi, before.value_or(std::numeric_limits<std::int64_t>::max()),
         std::int64_t{page_size + 1}});
    ChatPage page;
    page.more = rows.size() > static_cast<std::size_t>(page_size);
    if (page.more) rows.resize(page_size);
    bool unread = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const auto& r = *it;
      page.items.push_back(Message{num(r[0]), num(r[1]), r[2].value_or(""), num(r[3])});
      if (num(r[4]) == reader && num(r[5]) == 0) unread = true;
    }
    // What the reader received up to the newest message fetched counts as read, so opening
    // a chat clears its badge even when more than one page was waiting.
    if (unread) {
      lease->query(
          "UPDATE messages SET is_read = 1 WHERE lo = ? AND hi = ? AND recipient = ? AND "
          "is_read = 0 AND id <= ?",
          {lo, hi, reader, page.items.back().id});
    }
    return page;
  }

 private:
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Pool> writers_;
};

}  // namespace

std::unique_ptr<Store> open_store(const std::string& url, int connections) {
  auto pool = std::make_unique<Pool>();
  std::function<std::unique_ptr<Conn>()> open;
  bool postgres = false;
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    if (path.empty()) throw StoreError("--db sqlite: needs a file path");
    detail::create_sqlite_file(path);
    open = [path] { return detail::open_sqlite(path); };
  } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    open = [url] { return detail::open_postgres(url); };
    postgres = true;
  } else {
    throw StoreError("--db must be sqlite:PATH or postgresql://...");
  }
  auto first = open();
  detail::migrate(*first, postgres ? detail::Dialect::postgres : detail::Dialect::sqlite);
  pool->add(std::move(first));
  for (int i = 1; i < connections; ++i) pool->add(open());
  // SQLite has one write lock, so its write transactions run one at a time anyway; giving them
  // a connection of their own keeps that connection's page cache valid from one write to the
  // next (a connection drops its cache whenever another one has written), so the time under
  // the lock is not spent reading the same pages again.
  std::unique_ptr<Pool> writers;
  if (!postgres) {
    writers = std::make_unique<Pool>();
    writers->add(open());
  }
  return std::make_unique<SqlStore>(std::move(pool), std::move(writers));
}

}  // namespace lanjian::cloud
