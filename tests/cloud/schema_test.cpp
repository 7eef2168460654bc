// Stores made by earlier releases, with those releases' own statements, opened by the service:
// every row is kept, the tables end as a new store's, and the service reads what was stored. A
// store of a later release is refused and left as it was. Runs on the store named by
// LANJIAN_TEST_STORE.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"

namespace lanjian::cloud::test {
namespace {

// Picks the statement lists for the fixture and the catalogue queries. Any store kind other than
// "postgresql" is treated as SQLite.
bool postgres() { return store_kind() == "postgresql"; }

// The statements of the releases before versions were recorded. The first release's are its
// own; every later release ran the last list, less the parts it did not have yet.
struct Legacy {
  const char* sql;
  // Empty for a statement that every release using the list ran. The sets of missing parts hold
  // only the three names, so such a statement is never left out.
  const char* part = "";  // "renewed", "events", "cards": added by a later release
};

// Apart from the parts added later, this differs from kSqliteLast in two ways: users has no
// sync_counter, and days and positions are ordinary rowid tables. The catalogue comparison sees
// both, so a store made from this list has to gain the column and have the two tables turned into
// WITHOUT ROWID ones.
const std::vector<Legacy> kSqliteFirst = {
    {"CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
     "name_key TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, disabled INTEGER NOT NULL "
     "DEFAULT 0, created INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL "
     "REFERENCES users(id), created INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS tokens_user ON tokens (user_id)"},
    {"CREATE TABLE IF NOT EXISTS days (user_id INTEGER NOT NULL REFERENCES users(id), date TEXT "
     "NOT NULL, keys TEXT NOT NULL, PRIMARY KEY (user_id, date))"},
    {"CREATE TABLE IF NOT EXISTS positions (user_id INTEGER NOT NULL REFERENCES users(id), book "
     "INTEGER NOT NULL, idx INTEGER NOT NULL, version INTEGER NOT NULL, PRIMARY KEY (user_id, "
     "book))"},
    {"CREATE TABLE IF NOT EXISTS friends (id INTEGER PRIMARY KEY AUTOINCREMENT, sender INTEGER NOT "
     "NULL REFERENCES users(id), recipient INTEGER NOT NULL REFERENCES users(id), lo INTEGER NOT "
     "NULL, hi INTEGER NOT NULL, accepted INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL, "
     "UNIQUE (lo, hi))"},
    {"CREATE INDEX IF NOT EXISTS friends_sender ON friends (sender)"},
    {"CREATE INDEX IF NOT EXISTS friends_recipient ON friends (recipient)"},
    {"CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, lo INTEGER NOT "
     "NULL, hi INTEGER NOT NULL, sender INTEGER NOT NULL, recipient INTEGER NOT NULL, body TEXT "
     "NOT NULL, ts INTEGER NOT NULL, is_read INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE INDEX IF NOT EXISTS messages_pair ON messages (lo, hi, id)"},
    {"CREATE INDEX IF NOT EXISTS messages_unread ON messages (recipient, is_read)"},
};

// The order matters, because the statements run one by one from the top: an index or ALTER TABLE
// needs its table first. SQLite's ADD COLUMN has no IF NOT EXISTS, so the last statement works
// only once per store, and a NOT NULL column added this way needs a default that is not NULL.
const std::vector<Legacy> kSqliteLast = {
    {"CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
     "name_key TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, disabled INTEGER NOT NULL "
     "DEFAULT 0, created INTEGER NOT NULL, sync_counter INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL "
     "REFERENCES users(id), created INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS tokens_user ON tokens (user_id)"},
    {"CREATE TABLE IF NOT EXISTS days (user_id INTEGER NOT NULL REFERENCES users(id), date TEXT "
     "NOT NULL, keys TEXT NOT NULL, PRIMARY KEY (user_id, date)) WITHOUT ROWID"},
    {"CREATE TABLE IF NOT EXISTS positions (user_id INTEGER NOT NULL REFERENCES users(id), book "
     "INTEGER NOT NULL, idx INTEGER NOT NULL, version INTEGER NOT NULL, PRIMARY KEY (user_id, "
     "book)) WITHOUT ROWID"},
    {"CREATE TABLE IF NOT EXISTS cards (user_id INTEGER NOT NULL REFERENCES users(id), word_key "
     "TEXT NOT NULL, fields TEXT NOT NULL, reviewed INTEGER NOT NULL, PRIMARY KEY (user_id, "
     "word_key)) WITHOUT ROWID",
     "cards"},
    {"CREATE TABLE IF NOT EXISTS friends (id INTEGER PRIMARY KEY AUTOINCREMENT, sender INTEGER NOT "
     "NULL REFERENCES users(id), recipient INTEGER NOT NULL REFERENCES users(id), lo INTEGER NOT "
     "NULL, hi INTEGER NOT NULL, accepted INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL, "
     "UNIQUE (lo, hi))"},
    {"CREATE INDEX IF NOT EXISTS friends_sender ON friends (sender)"},
    {"CREATE INDEX IF NOT EXISTS friends_recipient ON friends (recipient)"},
    {"CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, lo INTEGER NOT "
     "NULL, hi INTEGER NOT NULL, sender INTEGER NOT NULL, recipient INTEGER NOT NULL, body TEXT "
     "NOT NULL, ts INTEGER NOT NULL, is_read INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE INDEX IF NOT EXISTS messages_pair ON messages (lo, hi, id)"},
    {"CREATE INDEX IF NOT EXISTS messages_unread ON messages (recipient, is_read)"},
    {"CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, "
     "at INTEGER NOT NULL)",
     "events"},
    {"CREATE INDEX IF NOT EXISTS events_key ON events (key, at)", "events"},
    {"CREATE INDEX IF NOT EXISTS events_at ON events (at)", "events"},
    {"ALTER TABLE tokens ADD COLUMN renewed INTEGER NOT NULL DEFAULT 0", "renewed"},
};

// Holds the same tables as kSqliteFirst in PostgreSQL's types. Identity columns declared GENERATED
// ALWAYS refuse an ordinary INSERT that names an id, which is why the fixture's rows leave ids out
// and count on the numbering starting at 1. Against kPostgresLast only sync_counter and the three
// named parts are absent.
const std::vector<Legacy> kPostgresFirst = {
    {"CREATE TABLE IF NOT EXISTS users (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name "
     "TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, disabled INTEGER "
     "NOT NULL DEFAULT 0, created BIGINT NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL "
     "REFERENCES users(id), created BIGINT NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS tokens_user ON tokens (user_id)"},
    {"CREATE TABLE IF NOT EXISTS days (user_id BIGINT NOT NULL REFERENCES users(id), date TEXT "
     "NOT NULL, keys TEXT NOT NULL, PRIMARY KEY (user_id, date))"},
    {"CREATE TABLE IF NOT EXISTS positions (user_id BIGINT NOT NULL REFERENCES users(id), book "
     "INTEGER NOT NULL, idx BIGINT NOT NULL, version BIGINT NOT NULL, PRIMARY KEY (user_id, "
     "book))"},
    {"CREATE TABLE IF NOT EXISTS friends (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
     "sender BIGINT NOT NULL REFERENCES users(id), recipient BIGINT NOT NULL REFERENCES users(id), "
     "lo BIGINT NOT NULL, hi BIGINT NOT NULL, accepted INTEGER NOT NULL DEFAULT 0, created BIGINT "
     "NOT NULL, UNIQUE (lo, hi))"},
    {"CREATE INDEX IF NOT EXISTS friends_sender ON friends (sender)"},
    {"CREATE INDEX IF NOT EXISTS friends_recipient ON friends (recipient)"},
    {"CREATE TABLE IF NOT EXISTS messages (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, lo "
     "BIGINT NOT NULL, hi BIGINT NOT NULL, sender BIGINT NOT NULL, recipient BIGINT NOT NULL, body "
     "TEXT NOT NULL, ts BIGINT NOT NULL, is_read INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE INDEX IF NOT EXISTS messages_pair ON messages (lo, hi, id)"},
    {"CREATE INDEX IF NOT EXISTS messages_unread ON messages (recipient, is_read)"},
};

// Here renewed is added straight after the tokens table is made. As in the SQLite list it becomes
// the last column of tokens, and the catalogue query compares that position.
const std::vector<Legacy> kPostgresLast = {
    {"CREATE TABLE IF NOT EXISTS users (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name "
     "TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, disabled INTEGER "
     "NOT NULL DEFAULT 0, created BIGINT NOT NULL, sync_counter BIGINT NOT NULL DEFAULT 0)"},
    {"CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL "
     "REFERENCES users(id), created BIGINT NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS tokens_user ON tokens (user_id)"},
    {"ALTER TABLE tokens ADD COLUMN IF NOT EXISTS renewed BIGINT NOT NULL DEFAULT 0", "renewed"},
    {"CREATE TABLE IF NOT EXISTS days (user_id BIGINT NOT NULL REFERENCES users(id), date TEXT "
     "NOT NULL, keys TEXT NOT NULL, PRIMARY KEY (user_id, date))"},
    {"CREATE TABLE IF NOT EXISTS positions (user_id BIGINT NOT NULL REFERENCES users(id), book "
     "INTEGER NOT NULL, idx BIGINT NOT NULL, version BIGINT NOT NULL, PRIMARY KEY (user_id, "
     "book))"},
    {"CREATE TABLE IF NOT EXISTS cards (user_id BIGINT NOT NULL REFERENCES users(id), word_key "
     "TEXT NOT NULL, fields TEXT NOT NULL, reviewed BIGINT NOT NULL, PRIMARY KEY (user_id, "
     "word_key))",
     "cards"},
    {"CREATE TABLE IF NOT EXISTS friends (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
     "sender BIGINT NOT NULL REFERENCES users(id), recipient BIGINT NOT NULL REFERENCES users(id), "
     "lo BIGINT NOT NULL, hi BIGINT NOT NULL, accepted INTEGER NOT NULL DEFAULT 0, created BIGINT "
     "NOT NULL, UNIQUE (lo, hi))"},
    {"CREATE INDEX IF NOT EXISTS friends_sender ON friends (sender)"},
    {"CREATE INDEX IF NOT EXISTS friends_recipient ON friends (recipient)"},
    {"CREATE TABLE IF NOT EXISTS messages (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, lo "
     "BIGINT NOT NULL, hi BIGINT NOT NULL, sender BIGINT NOT NULL, recipient BIGINT NOT NULL, body "
     "TEXT NOT NULL, ts BIGINT NOT NULL, is_read INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE INDEX IF NOT EXISTS messages_pair ON messages (lo, hi, id)"},
    {"CREATE INDEX IF NOT EXISTS messages_unread ON messages (recipient, is_read)"},
    {"CREATE TABLE IF NOT EXISTS events (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, key "
     "TEXT NOT NULL, at BIGINT NOT NULL)",
     "events"},
    {"CREATE INDEX IF NOT EXISTS events_key ON events (key, at)", "events"},
    {"CREATE INDEX IF NOT EXISTS events_at ON events (at)", "events"},
};

// The password of the fixture's accounts, its Argon2id hash, a session token and its stored
// form (BLAKE2b-256 of the token's bytes).
const std::string kPassword = "correct horse 1";
// This has to stay the hash of kPassword: the migration test signs in as ann with that password
// against this stored value. The Argon2id settings are part of the string, so changing the
// password means making a new hash, while the settings can stay.
const std::string kPasswordHash =
    "$argon2id$v=19$m=65536,t=2,p=1$cGCr7465F96iRdHRLXioUA$yFr2pphVmfFbFE9ZI7SIB0c9eXlN2E9P8+W+"
    "3ObpcpI";
// The client presents kToken while the tokens row holds kTokenHash, so the two must be changed
// together. The row belongs to user 1, which makes the session Ann's.
const std::string kToken(64, 'a');
const std::string kTokenHash = "046c0d987075db8217087bae19e9f753305890fc6772908c57f07878211cc8cb";

// Stored as its JSON text in the fields column and expected back unchanged from a sync. The
// numbers 2.5 and 5.25 are exact in binary, so comparing them after the trip through text is
// reliable. The final 1000 is also the reviewed value of the fixture's row.
const json kCard = json::array({"2026-05-01", 2.5, 5.25, 2, 0, 2, 1000});

// The columns every release had, by table, read back in this order.
struct Table {
  const char* name;
  // rows_of turns this list into one SQL expression by replacing each comma and space, so the
  // names must be separated by exactly ", ".
  const char* columns;
  const char* part = "";
};
// Columns added later, renewed in tokens and sync_counter in users, are left out because the same
// query has to run on the old store and on the one moved forward. The migration test checks those
// two columns on their own.
const Table kTables[] = {
    {"users", "id, name, name_key, password_hash, disabled, created"},
    {"tokens", "hash, user_id, created"},
    {"days", "user_id, date, keys"},
    {"positions", "user_id, book, idx, version"},
    {"friends", "id, sender, recipient, lo, hi, accepted, created"},
    {"messages", "id, lo, hi, sender, recipient, body, ts, is_read"},
    {"events", "id, key, at", "events"},
    {"cards", "user_id, word_key, fields, reviewed", "cards"},
};

// Milliseconds since the system clock's epoch; the fixture uses one reading for all its times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A store of one earlier release: `first` for the first release's statements, else the last
// list less the parts in `missing`; with a few rows in every table it has.
void make_legacy_store(const std::string& url, bool first, const std::set<std::string>& missing) {
  // The first release's statements carry no part names, so missing has no effect on that list.
  const auto& ddl = first ? (postgres() ? kPostgresFirst : kSqliteFirst)
                          : (postgres() ? kPostgresLast : kSqliteLast);
  // A part can cover several statements: leaving out "events" skips the table and both of its
  // indexes, whereas "cards" and "renewed" stand for one statement each.
  for (const Legacy& s : ddl)
    if (!missing.count(s.part)) store_query(url, s.sql);
  auto has = [&](const char* part) { return !first && !missing.count(part); };
  // The users row goes first because the others refer to its ids: in a fresh store Ann gets 1 and
  // Bob 2. Bob is disabled, the friendship is accepted, and the message runs from Bob to Ann and
  // is unread. Where renewed exists it gets the same time as created, which the check after the
  // migration relies on.
  std::vector<std::string> rows = {
      "INSERT INTO users (name, name_key, password_hash, disabled, created) VALUES "
      "('Ann', 'ann', '{password}', 0, {now}), ('Bob', 'bob', '{password}', 1, {now})",
      has("renewed") ? "INSERT INTO tokens (hash, user_id, created, renewed) VALUES "
                       "('{token}', 1, {now}, {now})"
                     : "INSERT INTO tokens (hash, user_id, created) VALUES ('{token}', 1, {now})",
      "INSERT INTO days (user_id, date, keys) VALUES (1, '2026-01-02', '1-5,1-7'), "
      "(2, '2026-01-03', '3-1')",
      "INSERT INTO positions (user_id, book, idx, version) VALUES (1, 0, 40, 3), (1, 4, 7, 1), "
      "(2, 0, 9, 2)",
      "INSERT INTO friends (sender, recipient, lo, hi, accepted, created) VALUES "
      "(1, 2, 1, 2, 1, {now})",
      "INSERT INTO messages (lo, hi, sender, recipient, body, ts, is_read) VALUES "
      "(1, 2, 2, 1, '你好', {now}, 0)",
  };
  if (has("events")) rows.push_back("INSERT INTO events (key, at) VALUES ('login:ann', {now})");
  if (has("cards"))
    rows.push_back(
        "INSERT INTO cards (user_id, word_key, fields, reviewed) VALUES "
        "(1, '1-5', '{card}', 1000)");
  // The clock is read once here, so each {now} in the rows becomes the same number. The values are
  // put between SQL quotes without escaping, so none of them may contain a single quote.
  const std::pair<std::string, std::string> values[] = {{"{now}", std::to_string(now_ms())},
                                                        {"{password}", kPasswordHash},
                                                        {"{token}", kTokenHash},
                                                        {"{card}", kCard.dump()}};
  // Each row is a copy, so the replacing leaves the list alone. The search resumes behind the
  // inserted value: in the users row both {password} marks are filled in turn and the inserted
  // text is not searched again for that mark.
  for (auto r : rows) {
    for (const auto& [name, value] : values)
      for (auto at = r.find(name); at != std::string::npos; at = r.find(name, at + value.size()))
        r.replace(at, name.size(), value);
    store_query(url, r);
  }
}

// Every row of the columns each release had, as text.
std::string rows_of(const std::string& url, const std::set<std::string>& parts_missing) {
  std::string out;
  for (const Table& t : kTables) {
    // Tables with an empty part are always read. An empty set reads all of them, which fits only a
    // store that has been moved forward.
    if (parts_missing.count(t.part)) continue;
    // "user_id, date, keys" becomes user_id || '|' || date || '|' || keys, so Ann's day reads
    // 1|2026-01-02|1-5,1-7. The inserted text contains no comma and space, so searching again from
    // the same place ends. In SQL || gives NULL when either side is NULL, so a column that may be
    // NULL would need a coalesce.
    std::string joined = t.columns;
    for (auto at = joined.find(", "); at != std::string::npos; at = joined.find(", ", at))
      joined.replace(at, 2, " || '|' || ");
    // Sorting by the joined text makes the result independent of the order in which the rows lie
    // in the table, which can change when a table is rebuilt. The table name as a heading shows
    // where a mismatch belongs.
    out += t.name + std::string(":\n") +
           store_query(url, "SELECT " + joined + " FROM " + t.name + " ORDER BY 1");
  }
  return out;
}

// The store's tables as the database's catalogue describes them: columns with their types,
// defaults and keys, indexes, constraints, and the recorded version.
std::string catalogue(const std::string& url) {
  std::vector<std::string> queries;
  if (postgres()) {
    // The ordinal position is part of the text, so a column added by the migration must end up in
    // the same place as in a new store. Index definitions and constraint names are compared as
    // well: the same key under another name counts as a difference.
    queries = {
        "SELECT table_name || '.' || column_name || ' ' || ordinal_position || ' ' || data_type "
        "|| ' ' || is_nullable || ' ' || coalesce(column_default, '-') || ' ' || is_identity FROM "
        "information_schema.columns WHERE table_schema = 'public' ORDER BY 1",
        "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1",
        "SELECT conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid) "
        "FROM pg_constraint WHERE connamespace = 'public'::regnamespace ORDER BY 1",
    };
  } else {
    // The wr field shows whether a table is WITHOUT ROWID, which the column list alone would not
    // tell. The inner SELECT sorts by seqno so that an index's columns are joined in key order.
    // The stored CREATE text is not compared, so a table altered into shape can equal one created
    // that way.
    queries = {
        "SELECT name || ' ' || type || ' ncol=' || ncol || ' without_rowid=' || wr FROM "
        "pragma_table_list WHERE schema = 'main' ORDER BY 1",
        "SELECT m.name || '.' || c.name || ' ' || c.cid || ' ' || c.type || ' notnull=' || "
        "c.\"notnull\" || ' default=' || ifnull(c.dflt_value, '-') || ' pk=' || c.pk FROM "
        "sqlite_master m, pragma_table_xinfo(m.name) c WHERE m.type = 'table' ORDER BY 1",
        "SELECT m.name || ' ' || i.name || ' unique=' || i.\"unique\" || ' ' || i.origin || ' (' "
        "|| (SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(i.name) ORDER BY "
        "seqno)) || ')' FROM sqlite_master m, pragma_index_list(m.name) i WHERE m.type = 'table' "
        "ORDER BY 1",
        "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" FROM "
        "sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1",
    };
  }
  // This needs the schema_version table, which the old fixtures lack, so catalogue is called only
  // once a service has opened the store.
  queries.push_back("SELECT version FROM schema_version");
  std::string out;
  // The "--" line closes each query's rows, so a row missing from one answer cannot be made up for
  // by an extra row in the next.
  for (const auto& q : queries) out += store_query(url, q) + "--\n";
  return out;
}

// The tables of a new store, made once.
const std::string& new_store_catalogue() {
  // Runs at the first call only; later cases compare with the same text, and the returned
  // reference stays valid until the program ends. The check inside is an EXPECT because gtest's
  // ASSERT macros return without a value, which a lambda returning a string does not allow.
  static const std::string c = [] {
    std::string url = fresh_store_url();
    Process service(url, {});
    EXPECT_GT(service.port(), 0) << service.log();
    service.stop(SIGTERM);
    return catalogue(url);
  }();
  return c;
}

TEST(Schema, StoresOfEarlierReleasesMoveForwardKeepingEveryRow) {
  // The first two cases miss the same parts but use different lists, so only the first one covers
  // the lack of sync_counter. From the second case on, each release has one part more than the one
  // before it.
  struct Case {
    const char* release;
    bool first;
    std::set<std::string> missing;
  } cases[] = {
      {"the first release", true, {"renewed", "events", "cards"}},
      {"before tokens were renewed", false, {"renewed", "events", "cards"}},
      {"before the throttles' events", false, {"events", "cards"}},
      {"before review cards", false, {"cards"}},
      {"the last before versions were recorded", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    std::string url = fresh_store_url();
    make_legacy_store(url, c.first, c.missing);
    // Read before the service starts, since this is the only moment when the store still has its
    // old form.
    std::string before = rows_of(url, c.missing);

    Process service(url, {});
    ASSERT_GT(service.port(), 0) << service.log();
    // Compared before the client sends its first request, so that only the start of the service
    // can account for a difference.
    EXPECT_EQ(rows_of(url, c.missing), before);
    EXPECT_EQ(catalogue(url), new_store_catalogue());
    // The columns a release added hold what the service expects of older rows.
    EXPECT_EQ(store_query(url, "SELECT count(*) FROM tokens WHERE renewed <> created"), "0\n");
    EXPECT_EQ(store_query(url, "SELECT count(*) FROM users WHERE sync_counter <> 0"), "0\n");

    // The service works on what was stored: the old session, the password, the record.
    Client client(service.port());
    auto synced = client.post("/api/sync", json::object(), kToken);
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_EQ(synced.body["name"], "Ann");
    // The stored text '1-5,1-7' has to come back as a list of two keys. Bob's day, 2026-01-03,
    // must not be in Ann's answer.
    EXPECT_EQ(synced.body["days"], json({{"2026-01-02", {"1-5", "1-7"}}}));
    // Positions are indexed by book and given as idx and version: the row (1, 0, 40, 3) is [40, 3]
    // at 0 and (1, 4, 7, 1) is [7, 1] at 4.
    EXPECT_EQ(synced.body["positions"][0], json({40, 3}));
    EXPECT_EQ(synced.body["positions"][4], json({7, 1}));
    // A store that had no cards table must answer with an empty object; the last case, which had
    // one, must return the stored card under its word key.
    EXPECT_EQ(synced.body["reviews"],
              c.missing.count("cards") ? json::object() : json({{"1-5", kCard}}));
    auto friends = client.post("/api/friends", json::object(), kToken);
    EXPECT_EQ(friends.status, 200) << friends.body;
    // Bob is stored as disabled, yet his accepted friendship still has to show his name in Ann's
    // list.
    EXPECT_NE(friends.body.dump().find("Bob"), std::string::npos) << friends.body;
    // Signs in with "ann" although the stored name is "Ann", so the match goes by name_key, and
    // the hash written by the fixture must accept the password.
    auto login = client.post("/api/login", json{{"name", "ann"}, {"password", kPassword}});
    EXPECT_EQ(login.status, 200) << login.body;

    // Once moved forward, a second start changes nothing.
    service.stop(SIGTERM);
    // Taken after the stop, so the requests above are already in it and nothing is still writing.
    // The set is empty because by now the store has all the tables, whichever release it came
    // from.
    std::string after = rows_of(url, {}) + catalogue(url);
    Process again(url, {});
    ASSERT_GT(again.port(), 0) << again.log();
    again.stop(SIGTERM);
    EXPECT_EQ(rows_of(url, {}) + catalogue(url), after);
  }
}

TEST(Schema, StoreOfALaterReleaseIsRefusedAndLeftAsItWas) {
  std::string url = fresh_store_url();
  {
    // Lets the service itself create a store of the current version, and stops it before the
    // statements below edit that store from outside.
    Process service(url, {});
    ASSERT_GT(service.port(), 0) << service.log();
    service.stop(SIGTERM);
  }
  // A later release records a higher version and may have tables of its own.
  store_query(url, "UPDATE schema_version SET version = version + 1");
  store_query(url, "CREATE TABLE later_things (id INTEGER NOT NULL)");
  // The row lets the comparison notice a table that was emptied or made anew, which the catalogue
  // alone would not show.
  store_query(url, "INSERT INTO later_things (id) VALUES (7)");
  std::string before = catalogue(url) + store_query(url, "SELECT id FROM later_things");

  // The service's certificate is missing, so that a service that took the store would end
  // soon after rather than serve.
  const std::vector<std::string> starts[] = {
      {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem", "--tls-key", key_file(), "--db",
       url},
      {"users", "--db", url},
  };
  // Both ways of opening the store are tried, serving and the users command; the first argument,
  // --listen or users, labels a failure.
  for (const auto& args : starts) {
    SCOPED_TRACE(args[0]);
    std::string err;
    EXPECT_NE(run_to_end(args, err), 0);
    // The exit status alone would prove little, since the missing certificate also makes the first
    // start fail. The message shows that the version was the reason.
    EXPECT_NE(err.find("newer than this release"), std::string::npos) << err;
    // Checked after each start, so a change is pinned on the command that made it. The catalogue
    // includes the raised version, which must not have been set back.
    EXPECT_EQ(catalogue(url) + store_query(url, "SELECT id FROM later_things"), before);
  }
}

}  // namespace
}  // namespace lanjian::cloud::test
