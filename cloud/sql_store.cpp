// The store's logic, written once over the connection layer; openStore picks the database.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "limits.hpp"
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

// Word keys of a day are stored comma-joined: they are digits and a hyphen, never a comma.
std::vector<std::string> splitKeys(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    if (end > start) out.emplace_back(joined, start, end - start);
    start = end + 1;
  }
  return out;
}

User toUser(const Row& r) {
  return User{num(r[0]), r[1].value_or(""), r[2].value_or(""), num(r[3]) != 0};
}

struct Changes {
  std::vector<std::string> dates;  // dates of the merged map whose list grew
  std::vector<int> books;          // books whose position was replaced
  bool empty() const { return dates.empty() && books.empty(); }
};

// True when the joined list holds exactly `keys`, in that order.
bool sameKeys(std::string_view joined, const std::string_view* keys, std::size_t count) {
  std::size_t i = 0;
  bool same = true;
  forEachWordKey(joined, [&](std::string_view k) {
    same = same && i < count && keys[i] == k;
    ++i;
  });
  return same && i == count;
}

bool byDate(const StoredDay& d, std::string_view date) { return d.date < date; }

StoredDay* findDay(SyncResult& state, std::string_view date) {
  auto it = std::lower_bound(state.days.begin(), state.days.end(), date, byDate);
  return it != state.days.end() && it->date == date ? &*it : nullptr;
}

// Joins the sent days and positions into `state`: per date the stored keys in their order, then
// the new keys in the sent order without doubles; per book the pair with the greater version
// (an equal version keeps what is stored).
Changes merge(SyncResult& state, const SyncInput& sent) {
  constexpr std::size_t kLinearSearch = 48;  // below this, a scan beats building a set
  Changes changes;
  std::vector<std::string_view> list;
  for (const auto& day : sent.days) {
    const std::string_view* keys = sent.keys.data() + day.first;
    auto it = std::lower_bound(state.days.begin(), state.days.end(), day.date, byDate);
    if (it == state.days.end() || it->date != day.date) {
      if (day.count == 0) continue;  // an empty list adds nothing to the union
      it = state.days.insert(it, StoredDay{std::string(day.date), std::string()});
    }
    // The usual case: the device already holds the same day.
    if (sameKeys(it->keys, keys, day.count)) continue;
    list.clear();
    forEachWordKey(it->keys, [&](std::string_view k) { list.push_back(k); });
    std::size_t before = list.size();
    if (list.size() + day.count <= kLinearSearch) {
      for (std::size_t i = 0; i < day.count; ++i)
        if (std::find(list.begin(), list.end(), keys[i]) == list.end()) list.push_back(keys[i]);
    } else {
      std::unordered_set<std::string_view> seen(list.begin(), list.end());
      for (std::size_t i = 0; i < day.count; ++i)
        if (seen.insert(keys[i]).second) list.push_back(keys[i]);
    }
    if (list.size() == before) continue;
    std::string joined;
    for (auto k : list) {
      if (!joined.empty()) joined += ',';
      joined += k;
    }
    it->keys = std::move(joined);
    changes.dates.push_back(it->date);
  }
  const auto& positions = sent.positions;
  for (std::size_t book = 0; book < positions.size() && book < state.positions.size(); ++book) {
    if (positions[book].version <= state.positions[book].version) continue;
    state.positions[book] = positions[book];
    changes.books.push_back(static_cast<int>(book));
  }
  return changes;
}

std::int64_t syncCounter(Conn& c, std::int64_t user) {
  auto rows = c.query("SELECT sync_counter FROM users WHERE id = ?", {user});
  return rows.empty() ? 0 : num(rows[0][0]);
}

// Reads the account's counter, then its days and positions; answers the counter. Rows read
// after the counter are at least as new as it, so a counter unchanged at write time proves
// they were exactly that state.
std::int64_t loadSyncState(Conn& c, std::int64_t user, SyncResult& out) {
  std::int64_t counter = syncCounter(c, user);
  auto rows = c.query("SELECT date, keys FROM days WHERE user_id = ?", {user});
  out.days.reserve(rows.size() + 1);
  for (auto& r : rows) out.days.push_back({std::move(*r[0]), std::move(r[1]).value_or("")});
  std::sort(out.days.begin(), out.days.end(),
            [](const StoredDay& a, const StoredDay& b) { return a.date < b.date; });
  out.positions.assign(limits::kBooks, Position{});
  for (auto& r : c.query("SELECT book, idx, version FROM positions WHERE user_id = ?", {user})) {
    auto book = num(r[0]);
    if (book >= 0 && book < limits::kBooks) out.positions[book] = {num(r[1]), num(r[2])};
  }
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

  template <class F>
  auto write(F&& f) {
    auto lease = (writers_ ? *writers_ : *pool_).acquire();
    lease->beginWrite();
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

  std::optional<User> userByName(std::string_view nameKey) override {
    auto lease = read();
    auto rows = lease->query(
        "SELECT id, name, password_hash, disabled FROM users WHERE name_key = ?", {nameKey});
    if (rows.empty()) return std::nullopt;
    return toUser(rows[0]);
  }

  std::optional<User> userById(std::int64_t id) override {
    auto lease = read();
    auto rows =
        lease->query("SELECT id, name, password_hash, disabled FROM users WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return toUser(rows[0]);
  }

  std::optional<std::int64_t> createUser(std::string_view name, std::string_view nameKey,
                                         std::string_view passwordHash,
                                         std::int64_t nowMs) override {
    auto lease = read();
    try {
      auto rows = lease->query(
          "INSERT INTO users (name, name_key, password_hash, disabled, created) VALUES (?, ?, ?, "
          "0, ?) RETURNING id",
          {name, nameKey, passwordHash, nowMs});
      return num(rows.at(0).at(0));
    } catch (const ConstraintViolation&) {
      return std::nullopt;
    }
  }

  Outcome rename(std::int64_t user, std::string_view name, std::string_view nameKey) override {
    auto lease = read();
    try {
      lease->query("UPDATE users SET name = ?, name_key = ? WHERE id = ?", {name, nameKey, user});
      return Outcome::ok;
    } catch (const ConstraintViolation&) {
      return Outcome::taken;
    }
  }

  void setPassword(std::int64_t user, std::string_view passwordHash,
                   std::string_view keepToken) override {
    write([&](Conn& c) {
      c.query("UPDATE users SET password_hash = ? WHERE id = ?", {passwordHash, user});
      c.query("DELETE FROM tokens WHERE user_id = ? AND hash <> ?", {user, keepToken});
      return 0;
    });
  }

  void setDisabled(std::int64_t user, bool disabled) override {
    write([&](Conn& c) {
      c.query("UPDATE users SET disabled = ? WHERE id = ?",
              {std::int64_t{disabled ? 1 : 0}, user});
      if (disabled) c.query("DELETE FROM tokens WHERE user_id = ?", {user});
      return 0;
    });
  }

  std::vector<User> users() override {
    auto lease = read();
    std::vector<User> out;
    for (auto& r : lease->query("SELECT id, name, '', disabled FROM users ORDER BY id", {}))
      out.push_back(toUser(r));
    return out;
  }

  void addToken(std::string_view tokenHash, std::int64_t user, std::int64_t nowMs) override {
    read()->query("INSERT INTO tokens (hash, user_id, created) VALUES (?, ?, ?)",
                  {tokenHash, user, nowMs});
  }

  std::optional<User> userByToken(std::string_view tokenHash) override {
    auto lease = read();
    auto rows = lease->query(
        "SELECT u.id, u.name, u.password_hash, u.disabled FROM tokens t JOIN users u ON u.id = "
        "t.user_id WHERE t.hash = ? AND u.disabled = 0",
        {tokenHash});
    if (rows.empty()) return std::nullopt;
    return toUser(rows[0]);
  }

  void deleteToken(std::string_view tokenHash) override {
    read()->query("DELETE FROM tokens WHERE hash = ?", {tokenHash});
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
        seen = loadSyncState(*lease, user, out);
        changes = merge(out, sent);
        if (changes.empty()) return out;
      }
      bool done = write([&](Conn& c) {
        c.lockUser(user);
        std::int64_t now = seen;
        if (locked) {
          out = {};
          now = loadSyncState(c, user, out);
          changes = merge(out, sent);
          if (changes.empty()) return true;
        }
        // Moves the counter on only from the value the merge read, so the same statement
        // checks that no other sync of this account came in between.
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
              {user, std::string_view(date), std::string_view(findDay(out, date)->keys)});
        }
        for (int book : changes.books) {
          c.query(
              "INSERT INTO positions (user_id, book, idx, version) VALUES (?, ?, ?, ?) ON "
              "CONFLICT (user_id, book) DO UPDATE SET idx = excluded.idx, version = "
              "excluded.version",
              {user, std::int64_t{book}, out.positions[book].index, out.positions[book].version});
        }
        return true;
      });
      if (done) return out;
    }
  }

  std::size_t dayCount(std::int64_t user, std::string_view date) override {
    auto lease = read();
    auto rows = lease->query("SELECT keys FROM days WHERE user_id = ? AND date = ?", {user, date});
    if (rows.empty()) return 0;
    return splitKeys(rows[0][0].value_or("")).size();
  }

  Outcome invite(std::int64_t from, std::int64_t to, std::int64_t nowMs) override {
    auto lease = read();
    try {
      lease->query(
          "INSERT INTO friends (sender, recipient, lo, hi, accepted, created) VALUES (?, ?, ?, ?, "
          "0, ?)",
          {from, to, std::min(from, to), std::max(from, to), nowMs});
      return Outcome::ok;
    } catch (const ConstraintViolation&) {
      return Outcome::taken;
    }
  }

  std::optional<FriendItem> friendItem(std::int64_t id) override {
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

  void removeFriend(std::int64_t id) override {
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

  std::int64_t addMessage(std::int64_t sender, std::int64_t recipient, std::string_view body,
                          std::int64_t ts) override {
    auto lease = read();
    auto rows = lease->query(
        "INSERT INTO messages (lo, hi, sender, recipient, body, ts, is_read) VALUES (?, ?, ?, ?, "
        "?, ?, 0) RETURNING id",
        {std::min(sender, recipient), std::max(sender, recipient), sender, recipient, body, ts});
    return num(rows.at(0).at(0));
  }

  ChatPage chat(std::int64_t reader, std::int64_t other, std::optional<std::int64_t> before,
                int pageSize) override {
    auto lease = read();
    std::int64_t lo = std::min(reader, other), hi = std::max(reader, other);
    auto rows = lease->query(
        "SELECT id, sender, body, ts, recipient, is_read FROM messages WHERE lo = ? AND hi = ? "
        "AND id < ? ORDER BY id DESC LIMIT ?",
        {lo, hi, before.value_or(std::numeric_limits<std::int64_t>::max()),
         std::int64_t{pageSize + 1}});
    ChatPage page;
    page.more = rows.size() > static_cast<std::size_t>(pageSize);
    if (page.more) rows.resize(pageSize);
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

std::unique_ptr<Store> openStore(const std::string& url, int connections) {
  auto pool = std::make_unique<Pool>();
  const std::vector<std::string>* schema = nullptr;
  std::function<std::unique_ptr<Conn>()> open;
  bool postgres = false;
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    if (path.empty()) throw StoreError("--db sqlite: needs a file path");
    open = [path] { return detail::openSqlite(path); };
    schema = &detail::kSqliteSchema;
  } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    open = [url] { return detail::openPostgres(url); };
    schema = &detail::kPostgresSchema;
    postgres = true;
  } else {
    throw StoreError("--db must be sqlite:PATH or postgresql://...");
  }
  auto first = open();
  if (postgres) {
    // Several instances may start at once on one database; the schema is made by one at a time.
    first->beginWrite();
    try {
      first->query("SELECT pg_advisory_xact_lock(7243001)", {});
      for (const auto& s : *schema) first->query(s, {});
      first->commit();
    } catch (...) {
      first->rollback();
      throw;
    }
  } else {
    for (const auto& s : *schema) first->query(s, {});
  }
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
