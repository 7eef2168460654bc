// The store's tables. Every change to them since the first release is one numbered step below,
// written once for both databases. A new store runs every step and an earlier release's store
// runs the steps it lacks, so the two end with the same tables; the version reached is recorded
// in the store, in `schema_version`.
#include "schema.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanjian::cloud::detail {
namespace {

// The differences between the two databases are this block and the steps' statements marked
// SQLite-only: the words the statements' placeholders stand for, the catalogue queries, and the
// lock under which the tables change.
struct DialectText {
  const char* id;             // {id}: a key the database numbers itself
  const char* int64;          // {int64}: a 64-bit integer
  const char* without_rowid;  // {without_rowid}: a table kept in the order of its primary key
  const char* has_table;      // a row when table ? exists
  const char* has_column;     // a row when table ? has column ?
  // Taken first: several instances may start at once on one database, and one at a time
  // changes the tables (SQLite's write transaction already holds the only write lock).
  const char* schema_lock;
};
constexpr DialectText kSqlite = {
    "INTEGER PRIMARY KEY AUTOINCREMENT",
    "INTEGER",
    " WITHOUT ROWID",
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
    "SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
    nullptr,
};
constexpr DialectText kPostgres = {
    "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY",
    "BIGINT",
    "",
    "SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = CAST(? AS TEXT)",
    "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
    "table_name = CAST(? AS TEXT) AND column_name = CAST(? AS TEXT)",
    "SELECT pg_advisory_xact_lock(7243001)",
};

const DialectText& text_of(Dialect d) { return d == Dialect::sqlite ? kSqlite : kPostgres; }

enum class On { both, sqlite };

struct Statement {
  const char* sql;
  On on = On::both;
};

// What shows that a step ran in a store made before versions were recorded: its first table,
// or the column it added.
struct Marker {
  const char* table;
  const char* column = nullptr;
};

struct Step {
  int version;
  Marker marker;
  std::vector<Statement> statements;
};

// Append only: a released step never changes, a change to the tables is a new step.
const std::vector<Step> kSteps = {
    {1,
     {"users"},
     {
         {"CREATE TABLE users (id {id}, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, "
          "password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created {int64} NOT "
          "NULL)"},
         {"CREATE TABLE tokens (hash TEXT PRIMARY KEY, user_id {int64} NOT NULL REFERENCES "
          "users(id), created {int64} NOT NULL)"},
         {"CREATE INDEX tokens_user ON tokens (user_id)"},
         {"CREATE TABLE days (user_id {int64} NOT NULL REFERENCES users(id), date TEXT NOT NULL, "
          "keys TEXT NOT NULL, PRIMARY KEY (user_id, date))"},
         {"CREATE TABLE positions (user_id {int64} NOT NULL REFERENCES users(id), book INTEGER "
          "NOT NULL, idx {int64} NOT NULL, version {int64} NOT NULL, PRIMARY KEY (user_id, book))"},
         {"CREATE TABLE friends (id {id}, sender {int64} NOT NULL REFERENCES users(id), recipient "
          "{int64} NOT NULL REFERENCES users(id), lo {int64} NOT NULL, hi {int64} NOT NULL, "
          "accepted INTEGER NOT NULL DEFAULT 0, created {int64} NOT NULL, UNIQUE (lo, hi))"},
         {"CREATE INDEX friends_sender ON friends (sender)"},
         {"CREATE INDEX friends_recipient ON friends (recipient)"},
         {"CREATE TABLE messages (id {id}, lo {int64} NOT NULL, hi {int64} NOT NULL, sender "
          "{int64} NOT NULL, recipient {int64} NOT NULL, body TEXT NOT NULL, ts {int64} NOT NULL, "
          "is_read INTEGER NOT NULL DEFAULT 0)"},
         {"CREATE INDEX messages_pair ON messages (lo, hi, id)"},
         {"CREATE INDEX messages_unread ON messages (recipient, is_read)"},
     }},
    // The sync counter; on SQLite, days and positions kept in key order, as a sync reads them.
    {2,
     {"users", "sync_counter"},
     {
         {"ALTER TABLE users ADD COLUMN sync_counter {int64} NOT NULL DEFAULT 0"},
         {"CREATE TABLE days_rebuilt (user_id {int64} NOT NULL REFERENCES users(id), date TEXT "
          "NOT NULL, keys TEXT NOT NULL, PRIMARY KEY (user_id, date)){without_rowid}",
          On::sqlite},
         {"INSERT INTO days_rebuilt (user_id, date, keys) SELECT user_id, date, keys FROM days",
          On::sqlite},
         {"DROP TABLE days", On::sqlite},
         {"ALTER TABLE days_rebuilt RENAME TO days", On::sqlite},
         {"CREATE TABLE positions_rebuilt (user_id {int64} NOT NULL REFERENCES users(id), book "
          "INTEGER NOT NULL, idx {int64} NOT NULL, version {int64} NOT NULL, PRIMARY KEY "
          "(user_id, book)){without_rowid}",
          On::sqlite},
         {"INSERT INTO positions_rebuilt (user_id, book, idx, version) SELECT user_id, book, idx, "
          "version FROM positions",
          On::sqlite},
         {"DROP TABLE positions", On::sqlite},
         {"ALTER TABLE positions_rebuilt RENAME TO positions", On::sqlite},
     }},
    // Tokens renewed on use; one from before counts as renewed when it was made.
    {3,
     {"tokens", "renewed"},
     {
         {"ALTER TABLE tokens ADD COLUMN renewed {int64} NOT NULL DEFAULT 0"},
         {"UPDATE tokens SET renewed = created"},
     }},
    // The throttles' events.
    {4,
     {"events"},
     {
         {"CREATE TABLE events (id {id}, key TEXT NOT NULL, at {int64} NOT NULL)"},
         {"CREATE INDEX events_key ON events (key, at)"},
         {"CREATE INDEX events_at ON events (at)"},
     }},
    // Review cards.
    {5,
     {"cards"},
     {
         {"CREATE TABLE cards (user_id {int64} NOT NULL REFERENCES users(id), word_key TEXT NOT "
          "NULL, fields TEXT NOT NULL, reviewed {int64} NOT NULL, PRIMARY KEY (user_id, "
          "word_key)){without_rowid}"},
     }},
};

std::string render(std::string sql, const DialectText& t) {
  const std::pair<std::string_view, const char*> words[] = {
      {"{id}", t.id}, {"{int64}", t.int64}, {"{without_rowid}", t.without_rowid}};
  for (const auto& [name, word] : words) {
    for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at))
      sql.replace(at, name.size(), word);
  }
  return sql;
}

bool has(Conn& c, const DialectText& t, const Marker& m) {
  if (!m.column) return !c.query(t.has_table, {m.table}).empty();
  return !c.query(t.has_column, {m.table, m.column}).empty();
}

// The version the store records, or nullopt for a store made before versions were recorded (or
// an empty one).
std::optional<int> recorded_version(Conn& c, const DialectText& t) {
  if (!has(c, t, {"schema_version"})) return std::nullopt;
  auto rows = c.query("SELECT CAST(version AS TEXT) FROM schema_version", {});
  if (rows.size() != 1 || !rows[0][0])
    throw StoreError("the store's schema_version table does not hold one version");
  try {
    return std::stoi(*rows[0][0]);
  } catch (const std::exception&) {
    throw StoreError("the store's schema version is not a number: " + *rows[0][0]);
  }
}

void run(Conn& c, Dialect d, const Step& step) {
  for (const Statement& s : step.statements)
    if (s.on == On::both || d == Dialect::sqlite) c.query(render(s.sql, text_of(d)), {});
}

}  // namespace

int latest_schema_version() { return kSteps.back().version; }

void migrate(Conn& c, Dialect d) {
  const DialectText& t = text_of(d);
  const int latest = latest_schema_version();
  c.begin_write();
  try {
    if (t.schema_lock) c.query(t.schema_lock, {});
    auto recorded = recorded_version(c, t);
    if (recorded && *recorded > latest) {
      throw StoreError("the store is at schema version " + std::to_string(*recorded) +
                       ", newer than this release's " + std::to_string(latest) +
                       ": it was written by a later release of lanjian-cloud; run that release "
                       "or a newer one (the store was left unchanged)");
    }
    if (!recorded) {
      c.query("CREATE TABLE schema_version (version INTEGER NOT NULL)", {});
      c.query("INSERT INTO schema_version (version) VALUES (0)", {});
    }
    for (const Step& step : kSteps) {
      // An unrecorded store of an earlier release is recognised step by step, by what each
      // step made; an empty store has none of it.
      bool done = recorded ? step.version <= *recorded : has(c, t, step.marker);
      if (!done) run(c, d, step);
    }
    if (!recorded || *recorded != latest)
      c.query("UPDATE schema_version SET version = ?", {std::int64_t{latest}});
    c.commit();
  } catch (...) {
    c.rollback();
    throw;
  }
}

}  // namespace lanjian::cloud::detail
