/*
 * Runs the store's SQL on one PostgreSQL connection through libpq. A query turns its values into
 * text, prepares its statement on first use, executes it by name and converts the result into rows
 * or an exception. The cache of statement names belongs to the current session, so a reconnect
 * empties it. The row and key locks last until the surrounding transaction ends and so need one
 * begun first. The connection must not be used by two threads at once.
 */
#include <libpq-fe.h>

#include <string>
#include <unordered_map>

#include "sql_conn.hpp"

namespace lanjian::cloud::detail {

namespace {

// Lets unique_ptr free a result on every way out, including when rows throws.
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// "?" placeholders become "$1", "$2", ... (the store's statements hold no "?" in literals).
std::string numbered(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  // PostgreSQL counts parameters from 1, so "a = ? AND b = ?" becomes "a = $1 AND b = $2",
  // matching the order of the values.
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// libpq's messages end in a newline and may span several lines: "a\nb\n" becomes "a b".
std::string one_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

class PgConn final : public Conn {
 public:
  explicit PgConn(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      // The message is copied before PQfinish frees the memory it lives in. PQconnectdb returns
      // null only when it cannot allocate, and then there is no message to ask for.
      std::string why = conn_ ? one_line(PQerrorMessage(conn_)) : "out of memory";
      // Released here because a constructor that throws never gets its destructor run.
      PQfinish(conn_);
      conn_ = nullptr;
      throw StoreError("cannot connect to PostgreSQL: " + why);
    }
  }
  ~PgConn() override { PQfinish(conn_); }

  Rows query(const std::string& sql, std::initializer_list<Param> params) override {
    // A connection lost between requests is opened again; one lost inside a transaction fails
    // that request, whose transaction the server has rolled back anyway.
    if (PQstatus(conn_) != CONNECTION_OK) {
      reset();
      if (PQstatus(conn_) != CONNECTION_OK)
        throw StoreError("PostgreSQL: " + one_line(PQerrorMessage(conn_)));
    }
    // Owned copies, since libpq reads text parameters as C strings and a string_view need not end
    // in a zero byte.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const Param& p : params) {
      if (auto* n = std::get_if<std::int64_t>(&p))
        texts.push_back(std::to_string(*n));
      else
        texts.emplace_back(std::get<std::string_view>(p));
    }
    // Collected only once `texts` is complete: growth would move the strings and leave earlier
    // pointers dangling.
    std::vector<const char*> values;
    for (auto& t : texts) values.push_back(t.c_str());
    const std::string& name = prepared(sql, static_cast<int>(values.size()));
    Result r(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                            nullptr, nullptr, 0));
    return rows(r.get());
  }

  void begin_write() override { simple("BEGIN"); }
  void commit() override { simple("COMMIT"); }
  // Must not throw, so the outcome is not checked. On a lost connection there is nothing to send,
  // as the server ends the transaction itself.
  void rollback() noexcept override {
    if (PQstatus(conn_) == CONNECTION_OK) Result r(PQexec(conn_, "ROLLBACK"));
  }
  void lock_user(std::int64_t user) override {
    query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user});
  }
  // The key is hashed to an integer, so two different keys can share a lock; that costs a wait,
  // not correctness.
  void lock_key(std::string_view key) override {
    query("SELECT pg_advisory_xact_lock(hashtext(?))", {key});
  }

 private:
  // Each statement is parsed and planned once per connection: a sync's statements are the same
  // every time, and their planning cost the database more than running them.
  const std::string& prepared(const std::string& sql, int params) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    // Names run s0, s1, s2. They stay unique because entries leave the cache only all together, in
    // reset.
    std::string name = "s" + std::to_string(statements_.size());
    Result r(PQprepare(conn_, name.c_str(), numbered(sql).c_str(), params, nullptr));
    // Throws if preparing failed, before the name is cached, so a later call prepares the
    // statement again.
    rows(r.get());
    return statements_.emplace(sql, std::move(name)).first->second;
  }

  // A new session knows none of the old one's prepared statements.
  void reset() {
    PQreset(conn_);
    statements_.clear();
  }

  void simple(const char* sql) {
    if (PQstatus(conn_) != CONNECTION_OK) reset();
    Result r(PQexec(conn_, sql));
    rows(r.get());
  }

  Rows rows(PGresult* r) {
    auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string why = one_line(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
      const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
      // SQLSTATE 23505 is a unique violation; its own exception type lets callers tell a duplicate
      // from a failing store.
      if (state && std::string_view(state) == "23505") throw ConstraintViolation(why);
      throw StoreError("PostgreSQL: " + why);
    }
    Rows out;
    int n = PQntuples(r), m = PQnfields(r);
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      Row row;
      row.reserve(m);
      for (int j = 0; j < m; ++j) {
        // PQgetvalue gives an empty string for NULL, so only this test keeps the two apart.
        if (PQgetisnull(r, i, j))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  PGconn* conn_;
  std::unordered_map<std::string, std::string> statements_;  // statement text to its name
};

}  // namespace

std::unique_ptr<Conn> open_postgres(const std::string& url) {
  return std::make_unique<PgConn>(url);
}

}  // namespace lanjian::cloud::detail
