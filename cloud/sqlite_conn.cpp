#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "limits.hpp"
#include "sql_conn.hpp"

namespace lanjian::cloud::detail {

namespace {

class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw StoreError("cannot open SQLite database " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, limits::kSqliteBusyMs);
    exec("PRAGMA journal_mode=WAL");
    // NORMAL in WAL mode: a commit is in the log file before it is acknowledged, so a killed
    // process loses nothing; only a power cut may lose the last commits (never corrupts).
    // FULL would wait for the disk at every commit and cap all writes at the disk's flush rate.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
  }
  ~SqliteConn() override {
    statements_.clear();
    sqlite3_close(db_);
  }

  Rows query(const std::string& sql, std::initializer_list<Param> params) override {
    sqlite3_stmt* s = prepare(sql);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    int i = 1;
    for (const Param& p : params) {
      if (auto* n = std::get_if<std::int64_t>(&p)) {
        sqlite3_bind_int64(s, i, *n);
      } else {
        auto v = std::get<std::string_view>(p);
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
      ++i;
    }
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        std::string why = sqlite3_errmsg(db_);
        int ext = sqlite3_extended_errcode(db_);
        sqlite3_reset(s);
        if ((ext & 0xff) == SQLITE_CONSTRAINT) throw ConstraintViolation(why);
        throw StoreError("SQLite: " + why);
      }
      Row row;
      int n = sqlite3_column_count(s);
      row.reserve(n);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          row.emplace_back(std::string(t, sqlite3_column_bytes(s, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(s);
    return rows;
  }

  void begin_write() override {
    // One writer at a time in this process: SQLite has a single write lock, and its busy
    // handler waits by sleeping, which is far slower than a queue at a mutex.
    write_lock().lock();
    try {
      query("BEGIN IMMEDIATE", {});  // prepared once, like every statement of the store
    } catch (...) {
      write_lock().unlock();
      throw;
    }
  }
  void commit() override {
    query("COMMIT", {});
    write_lock().unlock();
  }
  void rollback() noexcept override {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    write_lock().unlock();
  }
  void lock_user(std::int64_t) override {}
  void lock_key(std::string_view) override {}

 private:
  static std::mutex& write_lock() {
    static std::mutex m;
    return m;
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      throw StoreError(std::string("SQLite: ") + why);
    }
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second->get();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    auto [pos, _] = statements_.emplace(sql, std::make_unique<Statement>(s));
    return pos->second->get();
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

}  // namespace

void create_sqlite_file(const std::string& path) {
  // O_EXCL: an existing file is left as it is. This runs before any connection is open: closing
  // a descriptor of the file would drop the locks SQLite's connections in this process hold.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<Conn> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteConn>(path);
}

}  // namespace lanjian::cloud::detail
