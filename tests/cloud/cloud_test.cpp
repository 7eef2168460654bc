// The cloud service end to end: the real executable, over TLS, on the store named by
// LANJIAN_TEST_STORE (the same suite runs on SQLite and on PostgreSQL).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "harness.hpp"

namespace lanjian::cloud::test {
namespace {

// The suite's service counts "today" in a zone far from UTC, so a wrong zone shows.
const std::string kZone = "Pacific/Kiritimati";      // UTC+14
// The two zones are 25 hours apart, more than a whole day, so their dates differ at every instant.
// At 10:30 UTC on the 5th it is 00:30 on the 6th in kZone and 23:30 on the 4th here.
const std::string kOtherZone = "Pacific/Pago_Pago";  // UTC-11: always another date
// 15 characters, within the 12 to 128 that RegistrationRules pins down, so tests about other
// matters are not refused for their password.
const std::string kPassword = "correct horse 1";

// One signed-in session rather than one user: two values may share name and id and differ in
// token, which is how the tests stand for several devices of an account. The id is decimal text,
// and TokensExpireUnlessUsed puts it into SQL without quotes.
struct Account {
  std::string name, id, token;
};

// Tests register from several threads at once, so the counter is atomic: a repeated name would be
// refused as taken.
std::string unique_name(const std::string& stem) {
  // The count tells names of one process apart and the process number those of test processes
  // running side by side. At most five digits of that number are kept, so a short stem stays well
  // below the 33 characters that registration refuses.
  static std::atomic<int> n{0};
  return stem + "." + std::to_string(getpid() % 100000) + "." + std::to_string(++n);
}

// One service and one store serve every test of this fixture, so accounts, messages and counted
// attempts of one test are still there in the next. Tests stay apart by taking fresh names from
// unique_name and by looking only at their own accounts. Sign-ups and failed sign-ins also add up
// across the tests against the per-address limits that the CloudProcess tests measure, so a test
// that needs many of them should start its own Process.
class Cloud : public ::testing::Test {
 protected:
  // The order matters: the administrator's name and the store's address are arguments of the
  // process, so both must exist before it starts. The account itself is not made here, only its
  // name is reserved; admin() registers it.
  static void SetUpTestSuite() {
    admin_name_ = new std::string(unique_name("root"));
    url_ = new std::string(fresh_store_url());
    service_ = new Process(*url_, {"--admin", *admin_name_, "--timezone", kZone});
  }
  // Runs once after the last test of the fixture. The process goes first, in the reverse order of
  // creation.
  static void TearDownTestSuite() {
    delete service_;
    delete url_;
    delete admin_name_;
  }

  // Makes a new client for each request, so call() can be used from several threads at once
  // without them sharing one, as ConcurrentDevicesLoseNothing does.
  Client client() const { return Client(service_->port()); }

  // Registers a new account and answers its first session. The check is an EXPECT because a fatal
  // ASSERT cannot be used in a function that returns a value. For the same reason the fields are
  // read with a default: a refusal gives empty strings and a recorded failure, not an exception
  // about a missing key.
  Account sign_up(const std::string& stem, const std::string& password = kPassword) const {
    std::string name = unique_name(stem);
    auto r = client().post("/api/register", json{{"name", name}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.body.value("name", ""), r.body.value("id", ""), r.body.value("token", "")};
  }
  // The name can be registered only once, as a second try would get 409, so the session is kept in
  // a function-local static: the first test that asks registers it and later calls get a copy.
  // Tests may therefore call this in any order, but none may sign this session out or change its
  // password, or the following ones would hold a void token.
  Account admin() const {
    static Account a = [this] {
      auto r =
          client().post("/api/register", json{{"name", *admin_name_}, {"password", kPassword}});
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body["admin"], true);
      return Account{r.body["name"], r.body["id"], r.body["token"]};
    }();
    return a;
  }
  // Posts as the given session. With the default empty object, a call to /api/sync changes no days
  // or positions and answers the whole record, which the tests use to read back what is stored.
  Reply call(const std::string& path, const Account& who, const json& body = json::object()) const {
    return client().post(path, body, who.token);
  }

  static std::string* admin_name_;
  static std::string* url_;
  static Process* service_;
};
std::string* Cloud::admin_name_ = nullptr;
std::string* Cloud::url_ = nullptr;
Process* Cloud::service_ = nullptr;

TEST_F(Cloud, RegistrationRules) {
  // The row below that expects 409 for "TAKEN" plus substr(5) counts on this stem being five
  // letters long: Taken.123.4 becomes TAKEN.123.4, the same name but for letter case.
  std::string taken = unique_name("Taken");
  ASSERT_EQ(client().post("/api/register", json{{"name", taken}, {"password", kPassword}}).status,
            200);
  // Repeats whole strings, where std::string's own constructor repeats a single byte. An emoji is
  // 4 bytes in UTF-8 and 2 units in UTF-16, so six of them are 24 bytes but count as 12, just
  // enough, and 64 of them plus "x" count as 129, one too many.
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    while (n-- > 0) r += s;
    return r;
  };
  // The rows sit on both sides of each bound: a password of 11 is refused and 12 accepted, 128
  // accepted and 129 refused, and names of 2 and 33 characters are refused. Each accepted row
  // registers an account, so those names come from unique_name, or a second run on the same store
  // would get 409.
  struct Case {
    json body;
    int status;
  } cases[] = {
      {{{"name", unique_name("ok_name-x")}, {"password", "123456789012"}}, 200},
      {{{"name", "ab"}, {"password", kPassword}}, 400},
      {{{"name", std::string(33, 'a')}, {"password", kPassword}}, 400},
      {{{"name", "has space"}, {"password", kPassword}}, 400},
      {{{"name", "名字名字"}, {"password", kPassword}}, 400},
      {{{"name", "semi;colon"}, {"password", kPassword}}, 400},
      {{{"name", unique_name("p")}, {"password", "12345678901"}}, 400},
      {{{"name", unique_name("p")}, {"password", std::string(128, 'x')}}, 200},
      {{{"name", unique_name("p")}, {"password", std::string(129, 'x')}}, 400},
      {{{"name", unique_name("p")}, {"password", "十二个汉字的密码也算十二位"}}, 200},
      // Lengths count as the page counts them: an emoji is 2.
      {{{"name", unique_name("p")}, {"password", repeat("😀", 6)}}, 200},
      {{{"name", unique_name("p")}, {"password", repeat("😀", 64) + "x"}}, 400},
      {{{"name", taken}, {"password", kPassword}}, 409},
      {{{"name", "TAKEN" + taken.substr(5)}, {"password", kPassword}}, 409},
      {{{"name", 12345}, {"password", kPassword}}, 400},
      {{{"name", unique_name("p")}}, 400},
  };
  for (const auto& c : cases) {
    auto r = client().post("/api/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (r.status == 200) {
      // None of these names is the one given with --admin, so no ordinary registration may come
      // out as administrator.
      EXPECT_EQ(r.body["admin"], false);
      EXPECT_TRUE(r.body["id"].is_string());
      EXPECT_EQ(r.body["token"].get<std::string>().size(), 64u);
    } else {
      EXPECT_FALSE(r.error().empty()) << r.body;
    }
  }
  // Bodies that are empty, cut short, or valid JSON but not an object; null is among the last. The
  // bytes 0xff and 0xfe occur in no UTF-8 text, so that body must be refused as well, not stored
  // or answered with a server error.
  for (const char* raw : {"", "[]", "\"x\"", "{", "{\"name\":\"\xff\xfe\"}", "null"}) {
    auto r = client().post("/api/register", std::string(raw));
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_FALSE(r.error().empty());
  }
}

// Three sessions of one account are followed in turn: a from the registration, b from a sign-in
// before a signs out, and c from a sign-in before b changes the password. Each must exist before
// the event it is meant to survive or not to survive, so the order of the steps is part of the
// test.
TEST_F(Cloud, SignInAndTokens) {
  // The stem has six letters, which the substr(6) in the table relies on to change the case of the
  // stem alone.
  auto a = sign_up("Signer");
  // An unknown name gets the same 401 as a wrong password, so the status does not tell whether an
  // account exists.
  struct Case {
    std::string name, password;
    int status;
  } cases[] = {
      {a.name, kPassword, 200},
      {"SIGNER" + a.name.substr(6), kPassword, 200},  // names ignore letter case
      {a.name, kPassword + "x", 401},
      {unique_name("nobody"), kPassword, 401},
  };
  for (const auto& c : cases) {
    auto r = client().post("/api/login", json{{"name", c.name}, {"password", c.password}});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // The answer carries the name as it was registered, even when the sign-in spelled it SIGNER.
      EXPECT_EQ(r.body["name"], a.name);
      EXPECT_EQ(r.body["id"], a.id);
    }
  }
  // Garbage or missing tokens.
  for (const std::string& token :
       std::vector<std::string>{"", "abc", std::string(64, 'g'), std::string(64, '0')})
    EXPECT_EQ(client().post("/api/sync", json::object(), token).status, 401);

  // Logout voids that token only.
  auto second = client().post("/api/login", json{{"name", a.name}, {"password", kPassword}});
  ASSERT_EQ(call("/api/logout", a).status, 200);
  EXPECT_EQ(call("/api/sync", a).status, 401);
  // This token was issued before the sign-out above, so its 200 shows that signing out ended one
  // session and not the account's others.
  Account b{a.name, a.id, second.body["token"]};
  EXPECT_EQ(call("/api/sync", b).status, 200);

  // A password change keeps the token that made it and voids every other one.
  auto third = client().post("/api/login", json{{"name", a.name}, {"password", kPassword}});
  Account c{a.name, a.id, third.body["token"]};
  // The token is good here and the password is not, hence 403 and not the 401 of a void token.
  // Neither this refusal nor the next one may change anything: the successful change after them
  // still gives kPassword as the current password and still uses b.
  EXPECT_EQ(
      call("/api/profile", b, {{"password", "wrong password!"}, {"newPassword", "another pass 2"}})
          .status,
      403);
  EXPECT_EQ(call("/api/profile", b, {{"password", kPassword}, {"newPassword", "short"}}).status,
            400);
  auto changed =
      call("/api/profile", b, {{"password", kPassword}, {"newPassword", "another pass 2"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body["name"], a.name);
  EXPECT_EQ(call("/api/sync", b).status, 200);
  EXPECT_EQ(call("/api/sync", c).status, 401);
  EXPECT_EQ(client().post("/api/login", json{{"name", a.name}, {"password", kPassword}}).status,
            401);
  EXPECT_EQ(
      client().post("/api/login", json{{"name", a.name}, {"password", "another pass 2"}}).status,
      200);
}

TEST_F(Cloud, Rename) {
  auto a = sign_up("Renamer");
  auto other = sign_up("Holder");
  std::string fresh = unique_name("Renamed");
  // The refusals come first and the same account is renamed after them with the same token and
  // password, so a refusal that changed the account would show further down. The first two give
  // the right password, which leaves the name as the one thing to refuse: taken is 409, too short
  // is 400.
  EXPECT_EQ(call("/api/profile", a, {{"password", kPassword}, {"name", other.name}}).status, 409);
  EXPECT_EQ(call("/api/profile", a, {{"password", kPassword}, {"name", "x"}}).status, 400);
  EXPECT_EQ(call("/api/profile", a, {{"password", "bad bad bad bad"}, {"name", fresh}}).status,
            403);
  // A profile call makes exactly one change. The password alone asks for nothing, and the next
  // call asks for a new name and a new password together; both are 400.
  EXPECT_EQ(call("/api/profile", a, {{"password", kPassword}}).status, 400);
  EXPECT_EQ(call("/api/profile", a,
                 {{"password", kPassword}, {"name", fresh}, {"newPassword", "abcdefghijklm"}})
                .status,
            400);
  // The spaces around the name are dropped before it is stored, so the answer must equal fresh
  // without them.
  auto r = call("/api/profile", a, {{"password", kPassword}, {"name", "  " + fresh + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["name"], fresh);
  // A rename keeps the session, unlike a password change, which voids the other tokens. The old
  // name then belongs to no account, so signing in with it gives 401.
  EXPECT_EQ(call("/api/sync", a).body["name"], fresh);
  EXPECT_EQ(client().post("/api/login", json{{"name", fresh}, {"password", kPassword}}).status,
            200);
  EXPECT_EQ(client().post("/api/login", json{{"name", a.name}, {"password", kPassword}}).status,
            401);
}

TEST_F(Cloud, AdministratorOnly) {
  auto boss = admin();
  auto a = sign_up("Member");
  // The token is valid, so the refusal is 403, not 401: the service knows who asks and denies the
  // right.
  EXPECT_EQ(call("/api/admin/users", a).status, 403);
  EXPECT_EQ(call("/api/admin/status", a, {{"id", a.id}, {"disabled", true}}).status, 403);
  auto list = call("/api/admin/users", boss);
  ASSERT_EQ(list.status, 200);
  // Both start as false and are set only on meeting the matching id, so an account absent from the
  // list fails the check below just as one with wrong flags does. Other accounts in the list are
  // expected, since the store is shared by the fixture's tests.
  bool saw_boss = false, saw_member = false;
  for (const auto& u : list.body["users"]) {
    EXPECT_TRUE(u["id"].is_string());
    EXPECT_FALSE(u.contains("passwordHash"));
    if (u["id"] == boss.id) saw_boss = u["admin"] == true;
    if (u["id"] == a.id) saw_member = u["admin"] == false && u["disabled"] == false;
  }
  EXPECT_TRUE(saw_boss && saw_member);
  // The administrator cannot disable itself, which would leave nobody able to enable it again. The
  // next two are an id that belongs to no account and a flag that is text where a boolean is
  // required.
  EXPECT_EQ(call("/api/admin/status", boss, {{"id", boss.id}, {"disabled", true}}).status, 400);
  EXPECT_EQ(call("/api/admin/status", boss, {{"id", "999999999"}, {"disabled", true}}).status, 400);
  EXPECT_EQ(call("/api/admin/status", boss, {{"id", a.id}, {"disabled", "yes"}}).status, 400);
  // The administrator cannot rename the account away from the --admin name.
  EXPECT_EQ(
      call("/api/profile", boss, {{"password", kPassword}, {"name", unique_name("boss")}}).status,
      400);

  // A disabled account's tokens are refused with the reason and it cannot sign in; enabling it
  // again lets it back, with its old tokens gone.
  ASSERT_EQ(call("/api/admin/status", boss, {{"id", a.id}, {"disabled", true}}).status, 200);
  auto refused = call("/api/sync", a);
  EXPECT_EQ(refused.status, 401);
  // The status is 401 for any void token, so the text is what tells a disabled account from an
  // expired session; after the account is enabled again the same token gets the other text.
  EXPECT_EQ(refused.body["error"], "该账号已停用，请联系管理员");
  // With the right password the answer is 403, with a wrong one the usual 401, so only someone who
  // knows the password learns that the account is disabled.
  EXPECT_EQ(client().post("/api/login", json{{"name", a.name}, {"password", kPassword}}).status,
            403);
  EXPECT_EQ(
      client().post("/api/login", json{{"name", a.name}, {"password", "wrong wrong wrong"}}).status,
      401);
  // The answer is held in a variable: a loop over a temporary's member would outlive it.
  auto listed = call("/api/admin/users", boss);
  for (const auto& u : listed.body["users"])
    if (u["id"] == a.id) EXPECT_EQ(u["disabled"], true);
  ASSERT_EQ(call("/api/admin/status", boss, {{"id", a.id}, {"disabled", false}}).status, 200);
  EXPECT_EQ(call("/api/sync", a).body["error"], "登录已失效，请重新登录");
  EXPECT_EQ(client().post("/api/login", json{{"name", a.name}, {"password", kPassword}}).status,
            200);
}

TEST_F(Cloud, SyncMergesTheUnion) {
  auto a = sign_up("Syncer");
  // Days map a date to a list of keys. Positions are pairs of value and version, and the place of
  // a pair in the list is the slot it belongs to.
  auto first = call("/api/sync", a,
                    {{"days", {{"2026-01-02", {"1-5", "1-7"}}}},
                     {"positions", {{10, 100}, {20, 200}, {30, 300}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["name"], a.name);
  // Three slots were sent and all 23 come back. Slots without a value are [0, 0], as p[22] shows
  // below.
  ASSERT_EQ(first.body["positions"].size(), 23u);
  // A second device: keeps the stored order, appends new keys in sent order without doubles,
  // nothing sent earlier is lost, an empty new date adds nothing.
  auto second = call("/api/sync", a,
                     {{"days",
                       {{"2026-01-02", {"3-1", "1-7", "3-1", "2-9"}},
                        {"2025-12-31", {"0-0"}},
                        {"2026-01-03", json::array()}}},
                      {"positions", {{11, 101}, {21, 200}, {31, 299}, {41, 5}}}});
  ASSERT_EQ(second.status, 200) << second.body;
  // Traced for 2026-01-02: the stored list is 1-5, 1-7; of the four keys sent, 3-1 is appended,
  // 1-7 is known, the second 3-1 is known by then, and 2-9 is appended. JSON lists compare in
  // order, so this checks the order of the keys too, while the order of the dates does not matter.
  json expect_days = {{"2026-01-02", {"1-5", "1-7", "3-1", "2-9"}}, {"2025-12-31", {"0-0"}}};
  EXPECT_EQ(second.body["days"], expect_days);
  // A reference into second.body, used until the end of the test, so second must stay alive and
  // unchanged.
  auto& p = second.body["positions"];
  EXPECT_EQ(p[0], json({11, 101}));  // greater version wins
  EXPECT_EQ(p[1], json({20, 200}));  // equal version keeps what is stored
  EXPECT_EQ(p[2], json({30, 300}));  // lower version loses
  EXPECT_EQ(p[3], json({41, 5}));
  EXPECT_EQ(p[22], json({0, 0}));
  auto empty = call("/api/sync", a, json::object());
  EXPECT_EQ(empty.body["days"], expect_days);
  EXPECT_EQ(empty.body["positions"], p);
}

TEST_F(Cloud, SyncRefusesMalformedInput) {
  auto a = sign_up("Strict");
  // Leaves one known day in the record, so the check after the refusals compares with something
  // that must be kept, not merely with an empty record.
  ASSERT_EQ(call("/api/sync", a, {{"days", {{"2026-03-01", {"1-1"}}}}}).status, 200);
  // One slot more than the 23 that a record has.
  json positions24 = json::array();
  for (int i = 0; i < 24; ++i) positions24.push_back({0, 0});
  const json bad[] = {
      {{"days", {{"2026-3-01", {"1-2"}}}}},
      {{"days", {{"2026-02-30", {"1-2"}}}}},
      {{"days", {{"2026-13-01", {"1-2"}}}}},
      {{"days", {{"abcd-ef-gh", {"1-2"}}}}},
      {{"days", {{"2026-03-01", {"1_2"}}}}},
      {{"days", {{"2026-03-01", {"a-b"}}}}},
      {{"days", {{"2026-03-01", {"-1"}}}}},
      {{"days", {{"2026-03-01", {"1-"}}}}},
      {{"days", {{"2026-03-01", {"1-2-3"}}}}},
      {{"days", {{"2026-03-01", {12}}}}},
      {{"days", {{"2026-03-01", "1-2"}}}},
      {{"days", {"1-2"}}},
      {{"positions", {{1, 2, 3}}}},
      {{"positions", {{-1, 2}}}},
      {{"positions", {{"1", 2}}}},
      {{"positions", {{1.5, 2}}}},
      {{"positions", {nullptr}}},
      {{"positions", "[[1,2]]"}},
      {{"positions", positions24}},
  };
  for (const auto& body : bad) {
    // A good date beside the bad part must not be stored either.
    json b = body;
    // Rows about positions get a good day beside them, since a service that stored the days before
    // it looked at the positions would pass on the status alone. Rows that bring days of their own
    // keep them as they are.
    if (!b.contains("days")) b["days"] = {{"2026-03-02", {"9-9"}}};
    auto r = call("/api/sync", a, b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_FALSE(r.error().empty()) << b;
  }
  // One key over what a date may hold; SyncBoundsDatesAndRecordSize shows that 20000 are accepted.
  // The keys all differ, so dropping doubles cannot bring the list back under the bound.
  json crowded = json::array();
  for (int i = 0; i < 20001; ++i) crowded.push_back(std::to_string(i) + "-1");
  EXPECT_EQ(call("/api/sync", a, {{"days", {{"2026-03-03", crowded}}}}).status, 400);
  auto after = call("/api/sync", a, json::object());
  EXPECT_TRUE(after.body["days"] == json({{"2026-03-01", {"1-1"}}}))
      << "a refused sync stored something";

  // Odd versions are not refused, or that book could never sync again: below 0 counts as 0 (and
  // so loses to the stored 0), a fraction is rounded down, beyond what a page holds exactly
  // counts as the largest it holds (a page raises the stored top version by one).
  const struct {
    // The pair as the device sends it and as the service must answer it.
    json sent, kept;
  } versions[] = {
      {{4, -1}, {0, 0}},
      {{5, -0.5}, {0, 0}},
      {{6, 1700000000000.5}, {6, 1700000000000}},
      {{7, 2.999}, {7, 2}},
      {{8, 9007199254740991}, {8, 9007199254740991}},
      {{9, 9007199254740992}, {9, 9007199254740991}},
      {{10, 1e16}, {10, 9007199254740991}},
  };
  json sent = json::array();
  for (const auto& v : versions) sent.push_back(v.sent);
  // Every sync with positions so far was refused, so each slot still holds [0, 0]. That is why -1
  // and -0.5 leave [0, 0] and not [4, 0] or [5, 0]: they count as version 0, which is not greater
  // than the stored 0, so the value sent with them loses as well.
  auto lenient = call("/api/sync", a, {{"positions", sent}});
  ASSERT_EQ(lenient.status, 200) << lenient.body;
  for (std::size_t i = 0; i < std::size(versions); ++i)
    EXPECT_EQ(lenient.body["positions"][i], versions[i].kept) << versions[i].sent;
}

TEST_F(Cloud, SyncBoundsDatesAndRecordSize) {
  auto a = sign_up("Bounded");
  // Dates no record can hold are left out, and the rest of the sync goes through.
  auto r = call("/api/sync", a,
                {{"days",
                  {{"0001-01-01", {"1-1"}},
                   {"1999-12-31", {"1-2"}},
                   {"2999-01-01", {"1-3"}},
                   {"2026-03-01", {"1-4"}}}},
                 {"positions", {{5, 6}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A date in proper form but out of range is dropped and the sync succeeds, whereas a malformed
  // date in SyncRefusesMalformedInput refuses all of it. Of the four dates only 2026-03-01 is in
  // range.
  EXPECT_EQ(r.body["days"], json({{"2026-03-01", {"1-4"}}}));
  EXPECT_EQ(r.body["positions"][0], json({5, 6}));

  // A record whose answer would pass the relay's answer limit is refused whole, and keeps what
  // it had. Three full dates of the longest keys fit, five do not.
  auto full_date = [](int d) {
    // Fills a date to its bound of 20000 keys. Each key is 9 + 1 + 9 = 19 characters, or 22 bytes
    // in JSON with its quotes and comma, so one date takes about 440,000 bytes, three about 1.32
    // million and five about 2.2 million.
    json keys = json::array();
    for (int i = 0; i < 20000; ++i)
      keys.push_back(std::to_string(100000000 + i) + "-" + std::to_string(100000000 + d));
    return keys;
  };
  json days = json::object();
  for (int d = 1; d <= 3; ++d) days["2026-04-0" + std::to_string(d)] = full_date(d);
  ASSERT_EQ(call("/api/sync", a, {{"days", days}}).status, 200);
  json more = {{"2026-04-04", full_date(4)}, {"2026-04-05", full_date(5)}};
  // The position goes along to show that the refusal covers the whole request: version 8 would
  // beat the stored 6, so [5, 6] further down means that it was not applied.
  auto refused = call("/api/sync", a, {{"days", more}, {"positions", {{7, 8}}}});
  EXPECT_EQ(refused.status, 413);
  EXPECT_FALSE(refused.error().empty());
  auto after = call("/api/sync", a, json::object());
  ASSERT_EQ(after.status, 200);
  // The three full dates and 2026-03-01 from the first sync.
  EXPECT_EQ(after.body["days"].size(), 4u);
  EXPECT_FALSE(after.body["days"].contains("2026-04-04"));
  EXPECT_EQ(after.body["positions"][0], json({5, 6}));
}

// Review cards: [due, stability, difficulty, reps, lapses, state, last review in ms].
json card(std::int64_t last, double stability = 2.5, const char* due = "2026-05-01") {
  // The defaults make a card the service accepts. Tests vary the last review time, which decides
  // the merge, and the stability, which then shows whose card was kept.
  return {due, stability, 5.25, 2, 0, 2, last};
}

TEST_F(Cloud, SyncMergesReviewCardsPerWord) {
  auto a = sign_up("Reviewer");
  auto first = call("/api/sync", a,
                    {{"reviews", {{"1-5", card(1000)}, {"1-6", card(2000)}, {"1-7", card(3000)}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  // A second device: per word the card of the later review; an equal one keeps what is stored.
  auto second = call("/api/sync", a,
                     {{"reviews",
                       {{"1-5", card(1500, 9)},
                        {"1-6", card(2000, 9)},
                        {"1-7", card(2500, 9)},
                        {"2-1", card(10, 3)}}}});
  ASSERT_EQ(second.status, 200) << second.body;
  // Traced per word: 1-5 has 1500 against 1000, so the sent card wins and its stability is 9; 1-6
  // is equal at 2000 and keeps the stored 2.5; 1-7 has 2500 against 3000 and keeps the stored
  // card; 2-1 was not there and is added.
  json expect = {{"1-5", card(1500, 9)}, {"1-6", card(2000)}, {"1-7", card(3000)}, {"2-1", card(10, 3)}};
  EXPECT_EQ(second.body["reviews"], expect);
  EXPECT_EQ(call("/api/sync", a, json::object()).body["reviews"], expect);

  // A malformed card is refused with the whole sync: nothing of it is stored.
  const json bad[] = {
      {{"1-8", {"2026-05-01", 2.5, 5, 2, 0, 2}}},
      {{"1-8", card(4000, 0)}},
      {{"1-8", card(4000, -1)}},
      {{"1-8", card(4000, 2.5, "2026-02-30")}},
      {{"1-8", {"2026-05-01", 2.5, 11, 2, 0, 2, 4000}}},
      {{"1-8", {"2026-05-01", 2.5, 5, 2, 0, 4, 4000}}},
      {{"1-8", {"2026-05-01", 2.5, 5, 1.5, 0, 2, 4000}}},
      {{"1-8", {"2026-05-01", 2.5, 5, 2, 0, 2, -1}}},
      {{"1-8", {"2026-05-01", "2.5", 5, 2, 0, 2, 4000}}},
      {{"1-8", {{"due", "2026-05-01"}}}},
      {{"1_8", card(4000)}},
      {{"1-8", nullptr}},
  };
  // The faults in the rows are a missing seventh element, a stability of 0 or below, a date not in
  // the calendar, a difficulty of 11, a state of 4, a fractional count, a negative time, a number
  // sent as text, an object in place of the list, a key without its dash, and null. Each goes with
  // a valid day, so that a partly applied sync would leave a trace.
  for (const auto& cards : bad) {
    json body = {{"days", {{"2026-03-02", {"9-9"}}}}, {"reviews", cards}};
    auto r = call("/api/sync", a, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(r.error().empty()) << body;
  }
  EXPECT_EQ(call("/api/sync", a, {{"reviews", "1-8"}}).status, 400);
  auto after = call("/api/sync", a, json::object());
  EXPECT_EQ(after.body["reviews"], expect) << "a refused sync stored a card";
  EXPECT_TRUE(after.body["days"].empty()) << "a refused sync stored a day";

  // Cards count toward the answer's bound together with the days.
  json days = json::object();
  // Four full dates come to about 1.76 million bytes and are accepted. The 8000 cards below add
  // roughly 350,000, which takes the answer over its bound although neither part exceeds it alone.
  for (int d = 1; d <= 4; ++d) {
    json keys = json::array();
    for (int i = 0; i < 20000; ++i)
      keys.push_back(std::to_string(100000000 + i) + "-" + std::to_string(100000000 + d));
    days["2026-04-0" + std::to_string(d)] = keys;
  }
  ASSERT_EQ(call("/api/sync", a, {{"days", days}}).status, 200);
  json many = json::object();
  for (int i = 0; i < 8000; ++i) many["3-" + std::to_string(i)] = card(5000 + i);
  EXPECT_EQ(call("/api/sync", a, {{"reviews", many}}).status, 413);
  EXPECT_EQ(call("/api/sync", a, json::object()).body["reviews"].size(), expect.size());
}

TEST_F(Cloud, TokensExpireUnlessUsed) {
  auto a = sign_up("Sleeper");
  // Moves the renewal time of the account's tokens into the past directly in the store, so the
  // test need not wait for days. It answers the time it counted from, in milliseconds since the
  // epoch.
  auto set_renewed = [&](long long ago_ms) {
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    store_query(*url_, "UPDATE tokens SET renewed = " + std::to_string(now - ago_ms) +
                           " WHERE user_id = " + a.id);
    return now;
  };
  // The LL makes the products 64 bits wide: 31 days are 2,678,400,000 ms, more than a 32-bit int
  // can hold.
  constexpr long long kDay = 24LL * 3600 * 1000;
  // Used within its lifetime, a token works and its lifetime starts again.
  long long now = set_renewed(29 * kDay);
  ASSERT_EQ(call("/api/sync", a).status, 200);
  auto renewed = store_query(*url_, "SELECT renewed FROM tokens WHERE user_id = " + a.id);
  // Before the sync the column stood 29 days back, so a value no more than a minute older than now
  // can only come from a renewal. std::stoll stops at the first character that is not a digit, so
  // a line end after the number does no harm.
  EXPECT_GE(std::stoll(renewed), now - 60'000) << renewed;
  // Left unused past it, the token is void.
  set_renewed(31 * kDay);
  EXPECT_EQ(call("/api/sync", a).status, 401);
}

TEST_F(Cloud, InvitesAndMessagesAreLimited) {
  // Every request counts, refused or not, so names cannot be probed at will.
  auto prober = sign_up("Prober");
  int status = 0, sent = 0;
  // Each name is new and belongs to nobody, so the answer is 400 until the limit turns it into
  // 429. The loop ends on the first other status, and sent holds the number of requests answered
  // before it: 30 pass and the 31st is refused.
  while ((status = call("/api/invite", prober, {{"name", unique_name("ghost")}}).status) == 400)
    ++sent;
  EXPECT_EQ(status, 429);
  EXPECT_EQ(sent, 30);

  // One account asks another at most three times a day, however often the other removes it.
  auto asker = sign_up("Asker"), asked = sign_up("Asked");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(call("/api/invite", asker, {{"name", asked.name}}).status, 200) << i;
    // The removal takes the request away, so the next round can ask again and is not stopped by
    // the 409 for a pending one. The id is read anew in each round.
    json id = call("/api/friends", asked).body["items"][0]["id"];
    ASSERT_EQ(call("/api/respond", asked, {{"id", id}, {"action", "remove"}}).status, 200);
  }
  EXPECT_EQ(call("/api/invite", asker, {{"name", asked.name}}).status, 429);
  // The limit belongs to one direction: the asker has used up its three, and the other account can
  // still invite it.
  ASSERT_EQ(call("/api/invite", asked, {{"name", asker.name}}).status, 200);

  json id = call("/api/friends", asker).body["items"][0]["id"];
  ASSERT_EQ(call("/api/respond", asker, {{"id", id}, {"action", "accept"}}).status, 200);
  int messages = 0;
  while ((status = call("/api/send", asker, {{"id", id}, {"text", "spam"}}).status) == 200)
    ++messages;
  EXPECT_EQ(status, 429);
  EXPECT_EQ(messages, 300);
  // The limit of 300 is the sender's and not the conversation's, so the friend can still write
  // under the same id.
  EXPECT_EQ(call("/api/send", asked, {{"id", id}, {"text", "still here"}}).status, 200);
}

TEST_F(Cloud, ConcurrentDevicesLoseNothing) {
  auto a = sign_up("Twin");
  auto second = client().post("/api/login", json{{"name", a.name}, {"password", kPassword}});
  Account devices[2] = {a, {a.name, a.id, second.body["token"]}};
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  // One device's loop. Its list grows from round to round, so each request repeats all the keys it
  // sent before. The shared date 2026-05-05 gets keys of the form device-round, which differ
  // between the devices; device 0 also fills 2026-05-06 and device 1 fills 2026-05-07. A date not
  // there yet starts as null, and push_back turns it into a list.
  auto run = [&](int d) {
    json days = {{"2026-05-05", json::array()}};
    for (int i = 0; i < kRounds; ++i) {
      days["2026-05-05"].push_back(std::to_string(d) + "-" + std::to_string(i));
      days["2026-05-0" + std::to_string(6 + d)].push_back(std::to_string(i) + "-" +
                                                          std::to_string(d));
      auto r = call("/api/sync", devices[d], {{"days", days}, {"positions", {{i, 1000 + i}}}});
      if (r.status != 200) ++failures;
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(failures, 0);
  auto all = call("/api/sync", a, json::object()).body["days"];
  std::set<std::string> got(all["2026-05-05"].begin(), all["2026-05-05"].end());
  // The set counts distinct keys and the list counts all of them. Both being 80 means that no key
  // of either device is missing and that none is stored twice.
  EXPECT_EQ(got.size(), 2u * kRounds);
  EXPECT_EQ(all["2026-05-05"].size(), 2u * kRounds);
  EXPECT_EQ(all["2026-05-06"].size(), 1u * kRounds);
  EXPECT_EQ(all["2026-05-07"].size(), 1u * kRounds);
}

TEST_F(Cloud, FriendsLifecycleAndRefusals) {
  auto a = sign_up("Amy"), b = sign_up("Ben"), stranger = sign_up("Eve");
  // Inviting oneself, a name nobody has, and a name that is not text are all 400.
  EXPECT_EQ(call("/api/invite", a, {{"name", a.name}}).status, 400);
  EXPECT_EQ(call("/api/invite", a, {{"name", unique_name("ghost")}}).status, 400);
  EXPECT_EQ(call("/api/invite", a, {{"name", 5}}).status, 400);
  // The stem is three letters long, so substr(3) leaves the rest of the name alone. The leading
  // space and the capitals must not matter to the lookup.
  ASSERT_EQ(call("/api/invite", a, {{"name", " BEN" + b.name.substr(3)}}).status, 200);
  // A pair has at most one request or friendship at a time, whichever side started it: repeating
  // the request and sending one the other way both give 409.
  EXPECT_EQ(call("/api/invite", a, {{"name", b.name}}).status, 409);
  EXPECT_EQ(call("/api/invite", b, {{"name", a.name}}).status, 409);

  auto mine = call("/api/friends", a).body["items"];
  auto theirs = call("/api/friends", b).body["items"];
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  json item = mine[0];
  EXPECT_EQ(item["name"], b.name);
  EXPECT_EQ(item["sender"], a.id);
  EXPECT_EQ(item["accepted"], false);
  EXPECT_EQ(item["unread"], 0);
  EXPECT_EQ(theirs[0]["name"], a.name);
  // Both sides see one shared entry under the same id. The name shown is the other side's, and
  // sender is the id of the account that asked.
  EXPECT_EQ(theirs[0]["id"], item["id"]);
  EXPECT_TRUE(call("/api/friends", stranger).body["items"].empty());

  json id = item["id"];
  // A party who lacks the right gets 403, since the sender cannot accept its own request. A
  // stranger gets 400, as for an id that does not exist, and so learns nothing about the request.
  EXPECT_EQ(call("/api/respond", a, {{"id", id}, {"action", "accept"}}).status, 403);
  EXPECT_EQ(call("/api/respond", stranger, {{"id", id}, {"action", "accept"}}).status, 400);
  EXPECT_EQ(call("/api/respond", stranger, {{"id", id}, {"action", "remove"}}).status, 400);
  EXPECT_EQ(call("/api/respond", b, {{"id", id}, {"action", "block"}}).status, 400);
  EXPECT_EQ(call("/api/respond", b, {{"id", "x"}, {"action", "accept"}}).status, 400);
  // Until the request is accepted neither side can write or read, whether it sent the request or
  // received it.
  EXPECT_EQ(call("/api/send", a, {{"id", id}, {"text", "hi"}}).status, 403);
  EXPECT_EQ(call("/api/chat", b, {{"id", id}}).status, 403);

  ASSERT_EQ(call("/api/respond", b, {{"id", id}, {"action", "accept"}}).status, 200);
  EXPECT_EQ(call("/api/respond", b, {{"id", id}, {"action", "accept"}}).status, 409);
  EXPECT_EQ(call("/api/friends", a).body["items"][0]["accepted"], true);
  ASSERT_EQ(call("/api/send", a, {{"id", id}, {"text", "你好"}}).status, 200);
  EXPECT_EQ(call("/api/send", stranger, {{"id", id}, {"text", "sneak"}}).status, 400);
  EXPECT_EQ(call("/api/chat", stranger, {{"id", id}}).status, 400);

  // Either side removes; the history stays with the pair for a later friendship.
  ASSERT_EQ(call("/api/respond", b, {{"id", id}, {"action", "remove"}}).status, 200);
  EXPECT_TRUE(call("/api/friends", a).body["items"].empty());
  // With the friendship gone the id no longer leads anywhere, so the answer is 400 and not the 403
  // of a pending request.
  EXPECT_EQ(call("/api/send", a, {{"id", id}, {"text", "hi"}}).status, 400);
  ASSERT_EQ(call("/api/invite", b, {{"name", a.name}}).status, 200);
  auto again = call("/api/friends", a).body["items"];
  ASSERT_EQ(again.size(), 1u);
  // The new request runs the other way, so the sender must be b now and not the one remembered
  // from the first friendship.
  EXPECT_EQ(again[0]["sender"], b.id);
  // The requester withdraws its own request.
  ASSERT_EQ(call("/api/respond", b, {{"id", again[0]["id"]}, {"action", "remove"}}).status, 200);
  EXPECT_TRUE(call("/api/friends", a).body["items"].empty());
}

TEST_F(Cloud, ChatPagingUnreadAndToday) {
  auto a = sign_up("Cat"), b = sign_up("Dog");
  ASSERT_EQ(call("/api/invite", a, {{"name", b.name}}).status, 200);
  json id = call("/api/friends", b).body["items"][0]["id"];
  ASSERT_EQ(call("/api/respond", b, {{"id", id}, {"action", "accept"}}).status, 200);

  // Text that is blank after trimming is refused, and U+3000, the wide space of Chinese and
  // Japanese text, counts as blank. 1001 characters are one too many, as the message of 1000
  // further down is accepted.
  for (const json& text : {json("   "), json("\u3000 "), json(std::string(1001, 'x')), json(7)})
    EXPECT_EQ(call("/api/send", a, {{"id", id}, {"text", text}}).status, 400) << text;
  constexpr int kMessages = 120;  // more than two pages
  for (int i = 0; i < kMessages; ++i)
    ASSERT_EQ(call("/api/send", a, {{"id", id}, {"text", "  m" + std::to_string(i) + "\n"}}).status,
              200);
  ASSERT_EQ(call("/api/send", b, {{"id", id}, {"text", std::string(1000, 'y')}}).status, 200);

  // Unread counts are kept per reader: b has the 120 messages of a, and a has the single one of b.
  EXPECT_EQ(call("/api/friends", b).body["items"][0]["unread"], kMessages);
  EXPECT_EQ(call("/api/friends", a).body["items"][0]["unread"], 1);

  std::vector<json> pages;
  json before = nullptr;
  // Walks from the newest page to the oldest. The first request has no "before"; each later one
  // gives the smallest id of the page just read, which is its first item because a page is in
  // ascending order. The loop ends when "more" is false, and the bound of 10 pages stops it if the
  // service kept answering the same page.
  for (;;) {
    json body = {{"id", id}};
    if (!before.is_null()) body["before"] = before;
    auto r = call("/api/chat", b, body);
    ASSERT_EQ(r.status, 200) << r.body;
    pages.push_back(r.body);
    auto& items = r.body["items"];
    for (std::size_t i = 1; i < items.size(); ++i)
      EXPECT_LT(items[i - 1]["id"].get<long long>(), items[i]["id"].get<long long>());
    if (!r.body["more"].get<bool>()) break;
    before = items[0]["id"];
    ASSERT_LT(pages.size(), 10u);
  }
  // The pages were collected newest first while each is oldest first inside, so going through the
  // pages backwards gives the whole conversation in order. The exact count of 121 then rules out
  // both a gap and an overlap where two pages meet.
  std::vector<std::string> bodies;
  for (auto it = pages.rbegin(); it != pages.rend(); ++it)
    for (const auto& m : (*it)["items"]) bodies.push_back(m["body"]);
  ASSERT_EQ(bodies.size(), kMessages + 1u);
  EXPECT_EQ(bodies.front(), "m0");  // trimmed
  EXPECT_EQ(bodies[kMessages - 1], "m" + std::to_string(kMessages - 1));
  EXPECT_EQ(bodies.back(), std::string(1000, 'y'));
  EXPECT_EQ(pages[0]["items"].back()["sender"], b.id);
  EXPECT_TRUE(pages[0]["items"][0]["ts"].is_number_integer());
  // Fetching the newest page read everything; the sender's own messages never count.
  EXPECT_EQ(call("/api/friends", b).body["items"][0]["unread"], 0);
  EXPECT_EQ(call("/api/friends", a).body["items"][0]["unread"], 1);
  call("/api/chat", a, {{"id", id}});
  EXPECT_EQ(call("/api/friends", a).body["items"][0]["unread"], 0);

  // `today` is the friend's count for the current date of the service's zone.
  ASSERT_EQ(
      call("/api/sync", b,
           {{"days", {{date_in(kZone), {"1-1", "1-2", "1-3"}}, {date_in(kOtherZone), {"2-2"}}}}})
          .status,
      200);
  // b has three keys on the current date of kZone and one on that of kOtherZone, so a count by the
  // wrong one of the two would give 1. Asked by b, the friend is a, who has synced nothing, hence
  // 0.
  EXPECT_EQ(call("/api/chat", a, {{"id", id}}).body["today"], 3);
  EXPECT_EQ(call("/api/chat", b, {{"id", id}}).body["today"], 0);
  EXPECT_EQ(call("/api/chat", a, {{"id", id}, {"before", "soon"}}).status, 400);
}

TEST_F(Cloud, UnknownPathsAndMethods) {
  EXPECT_EQ(client().post("/api/nothing", json::object()).status, 404);
  // Paths are matched with their letter case. A query string does not take part in the match, and
  // /api/info answers without a token.
  EXPECT_EQ(client().post("/api/Login", json::object()).status, 404);
  auto info = client().post("/api/info?x=1", json::object());
  EXPECT_EQ(info.status, 200);
}

TEST_F(Cloud, StoreHoldsNoSecretInTheClear) {
  // An unusual text, so that finding it in the dump or the log could not be a coincidence.
  const std::string password = "zebra-Quartz-91-secret";
  auto a = sign_up("Secret", password);
  auto b = client().post("/api/login", json{{"name", a.name}, {"password", password}});
  ASSERT_EQ(call("/api/sync", a, {{"days", {{"2026-04-04", {"7-7"}}}}}).status, 200);
  std::string stored = store_contents(*url_);
  ASSERT_NE(stored.find(a.name), std::string::npos);  // the dump does see the account
  EXPECT_EQ(stored.find(password), std::string::npos);
  EXPECT_EQ(stored.find(a.token), std::string::npos);
  EXPECT_EQ(stored.find(b.body["token"].get<std::string>()), std::string::npos);
  std::string log = service_->log();
  // Shows that the log does record the sign-in, without which the two searches after it would pass
  // on an empty log.
  EXPECT_NE(log.find("/api/login 200"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(a.token), std::string::npos);
}

TEST_F(Cloud, NoSecretAtRestAfterASessionOfUse) {
  // Three passwords that reach the service in different ways: the one replaced, the one replacing
  // it, and one that was refused. None of them may remain, so they must be distinct.
  const std::string first = "first-Secret-pass-17", second = "second-Secret-pass-28",
                    wrong = "wrong-Secret-pass-39";
  auto a = sign_up("Keeper", first), friend_of_a = sign_up("Friend");
  std::vector<std::string> tokens = {a.token, friend_of_a.token};
  // Keeps the token of each successful sign-in, so the search at the end covers every token the
  // test was given, those already void included.
  auto login = [&](const std::string& password) {
    auto r = client().post("/api/login", json{{"name", a.name}, {"password", password}});
    if (r.status == 200) tokens.push_back(r.body["token"]);
    return r.status;
  };
  ASSERT_EQ(login(first), 200);
  EXPECT_EQ(login(wrong), 401);
  // The failed sign-in just before added nothing to the list, so back() is still the token of the
  // successful one.
  Account device{a.name, a.id, tokens.back()};
  ASSERT_EQ(call("/api/profile", device, {{"password", first}, {"newPassword", second}}).status,
            200);
  ASSERT_EQ(login(second), 200);
  ASSERT_EQ(call("/api/sync", device, {{"days", {{"2026-05-01", {"3-3"}}}}}).status, 200);
  ASSERT_EQ(call("/api/invite", device, {{"name", friend_of_a.name}}).status, 200);
  json id = call("/api/friends", friend_of_a).body["items"][0]["id"];
  ASSERT_EQ(call("/api/respond", friend_of_a, {{"id", id}, {"action", "accept"}}).status, 200);
  ASSERT_EQ(call("/api/send", device, {{"id", id}, {"text", "a note"}}).status, 200);
  ASSERT_EQ(call("/api/logout", device).status, 200);
  // Both are read after the last call, so they cover the whole session, the password change and
  // the sign-out included.
  const std::string places[] = {store_contents(*url_), service_->log()};
  for (const auto& text : places) {
    for (const auto& secret : {first, second, wrong})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const auto& token : tokens) EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
  EXPECT_NE(places[0].find("a note"), std::string::npos);  // the dump does see the session
}

// Fresh services of their own.

TEST(CloudProcess, KilledServiceKeepsAcknowledgedSyncs) {
  // The address is kept outside the process, so that a second process can open the same store
  // after the first is killed.
  std::string url = fresh_store_url();
  auto service = std::make_unique<Process>(url, std::vector<std::string>{});
  Client c(service->port());
  auto reg =
      c.post("/api/register", json{{"name", unique_name("durable")}, {"password", kPassword}});
  ASSERT_EQ(reg.status, 200);
  std::string token = reg.body["token"];
  json days = json::object();
  for (int i = 0; i < 30; ++i) {
    // Pads the day to two digits: i = 8 gives 2026-06-09 and i = 9 gives 2026-06-10. The 30 rounds
    // thus fill June exactly with valid dates.
    days["2026-06-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1)] = {std::to_string(i) +
                                                                                "-1"};
    ASSERT_EQ(c.post("/api/sync", json{{"days", days}, {"positions", {{i, i + 1}}}}, token).status,
              200);
  }
  // SIGKILL cannot be caught, so the service gets no chance to write anything on its way out; what
  // the next process finds was stored before the answers went out. The status follows the shell's
  // convention for death by a signal, 128 + 9 = 137.
  EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
  service = std::make_unique<Process>(url, std::vector<std::string>{});
  Client again(service->port());
  auto r = again.post("/api/sync", json::object(), token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["days"], days);
  // Every round wrote slot 0 with a version one higher, so the pair of the last round, i = 29,
  // must stand.
  EXPECT_EQ(r.body["positions"][0], json({29, 30}));
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

// Killed at random moments while two devices sync and a friend chats: after each restart every
// acknowledged write is there, and at the end the database passes its own check.
TEST(CloudProcess, KilledAtRandomKeepsEveryAcknowledgedWrite) {
  std::string url = fresh_store_url();
  auto service = std::make_unique<Process>(url, std::vector<std::string>{});
  auto reg = [&](const std::string& stem) {
    auto r = Client(service->port())
                 .post("/api/register", json{{"name", unique_name(stem)}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200);
    return Account{r.body["name"], r.body["id"], r.body["token"]};
  };
  auto a = reg("killed"), b = reg("chatter");
  Client c(service->port());
  ASSERT_EQ(c.post("/api/invite", json{{"name", a.name}}, b.token).status, 200);
  json id = c.post("/api/friends", json::object(), a.token).body["items"][0]["id"];
  ASSERT_EQ(c.post("/api/respond", json{{"id", id}, {"action", "accept"}}, a.token).status, 200);

  // A fixed seed gives the same delays in each run. Where in a request the kill lands still
  // varies.
  std::mt19937 rng(20261231);
  // These hold what the service has confirmed, over all rounds, so each restart is checked against
  // the earlier rounds too. The client threads fill them under m; the main thread reads them after
  // joining, without the lock.
  std::set<std::string> acked_keys, acked_messages;
  std::mutex m;
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> stop{false};
    // Read once per round and copied into the threads, because a restarted service may listen on
    // another port and the pointer to it is replaced below.
    int port = service->port();
    auto device = [&, port](int d) {
      try {
        Connection link(port);
        json days = json::object();
        for (int i = 0; !stop; ++i) {
          // Unique over rounds and devices: device 1 in round 2 writes 21-0, 21-1 and so on. The
          // days start empty in each round, so a key from an earlier round can only come from the
          // store.
          std::string key = std::to_string(round * 10 + d) + "-" + std::to_string(i);
          days["2026-08-0" + std::to_string(1 + i % 3)].push_back(key);
          if (link.post("/api/sync", json{{"days", days}}, a.token).status != 200) break;
          // Reached only after a 200, so the set never holds a key that was not confirmed. A write
          // cut off before its answer may be stored or not, and the check after the restart
          // accepts both.
          std::lock_guard lock(m);
          acked_keys.insert(key);
        }
      } catch (const std::exception&) {  // the service was killed
      }
    };
    auto chatter = [&, port] {
      try {
        Connection link(port);
        for (int i = 0; !stop; ++i) {
          std::string text = "r" + std::to_string(round) + "m" + std::to_string(i);
          if (link.post("/api/send", json{{"id", id}, {"text", text}}, b.token).status != 200)
            break;
          std::lock_guard lock(m);
          acked_messages.insert(text);
        }
      } catch (const std::exception&) {
      }
    };
    std::thread t0(device, 0), t1(device, 1), t2(chatter);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    // The kill comes before the threads are told to stop, so that it meets them in the middle of
    // their requests, 50 to 299 ms after they started.
    EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    t0.join();
    t1.join();
    t2.join();
    service = std::make_unique<Process>(url, std::vector<std::string>{});
    Client again(service->port());
    auto all = again.post("/api/sync", json::object(), a.token);
    ASSERT_EQ(all.status, 200);
    std::set<std::string> stored;
    for (const auto& [date, keys] : all.body["days"].items())
      for (const auto& k : keys) stored.insert(k);
    // One direction only: everything confirmed must be stored, while stored keys that were never
    // confirmed are no fault.
    for (const auto& k : acked_keys)
      EXPECT_TRUE(stored.count(k)) << "round " << round << " lost " << k;
    std::set<std::string> messages;
    json before = nullptr;
    // Collects the whole conversation page by page, going back from the newest, because the
    // confirmed messages may span several pages.
    for (;;) {
      json body = {{"id", id}};
      if (!before.is_null()) body["before"] = before;
      auto page = again.post("/api/chat", body, a.token);
      ASSERT_EQ(page.status, 200);
      for (const auto& msg : page.body["items"]) messages.insert(msg["body"].get<std::string>());
      if (!page.body["more"].get<bool>()) break;
      before = page.body["items"][0]["id"];
    }
    for (const auto& t : acked_messages)
      EXPECT_TRUE(messages.count(t)) << "round " << round << " lost " << t;
  }
  // Without these two the test would pass even if no request had ever succeeded.
  EXPECT_GT(acked_keys.size(), 0u);
  EXPECT_GT(acked_messages.size(), 0u);
  if (store_kind() == "sqlite") {
    EXPECT_EQ(store_query(url, "PRAGMA integrity_check"), "ok\n");
  } else {
    // PostgreSQL's own check of every index of the service's tables against their rows (it
    // raises an error on a fault, which fails the query).
    store_query(url, "CREATE EXTENSION IF NOT EXISTS amcheck");
    auto checked =
        store_query(url,
                    "SELECT bt_index_check(c.oid, true) FROM pg_index i JOIN pg_class c ON c.oid = "
                    "i.indexrelid WHERE c.relnamespace = 'public'::regnamespace");
    EXPECT_FALSE(checked.empty());
  }
}

TEST(CloudProcess, TermFinishesRequestsInFlight) {
  Process service(fresh_store_url(), {});
  Client c(service.port());
  // A request whose body is still arriving when the signal comes, and a connection between
  // requests, which the stop closes at once.
  std::optional<Connection> partial(service.port()), idle(service.port());
  std::string slow = request_text(
      "/api/register", json{{"name", unique_name("slow")}, {"password", kPassword}}.dump());
  // All but the last 12 bytes: the headers and most of the body arrive, but the request is not
  // complete until the rest is sent after the signal.
  const std::size_t half = slow.size() - 12;
  partial->send(slow.substr(0, half));
  // More registrations than passwords hashed at once, so some still wait when the first ends.
  constexpr int kRequests = 8;
  // One element per thread, sized before the threads start, so they write without a lock. The
  // values are read only after the joins.
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::thread> clients;
  std::atomic<int> sent{0};
  for (int i = 0; i < kRequests; ++i) {
    std::string name = unique_name("inflight");
    // The index and the name are copied because both change or end with each turn of the loop; the
    // rest outlives the threads and is captured by reference.
    clients.emplace_back([&, i, name] {
      try {
        Connection connection(service.port());
        connection.send(
            request_text("/api/register", json{{"name", name}, {"password", kPassword}}.dump()));
        ++sent;
        statuses[i] = connection.receive().status;
      } catch (const std::exception&) {
        // A failed connection counts as sent too, or the wait below would never end.
        ++sent;
        statuses[i] = -1;  // the connection was dropped
      }
    });
  }
  // The signal comes once every request has been sent (on a slow machine a thread may start late)
  // and the first has been answered, so the rest are in flight.
  while (sent < kRequests || service.log().find("/api/register 200") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto signalled = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stop has closed idle sessions
  int slow_status = -1;
  try {
    // The request began before the signal, so the service must still take the rest of its body and
    // answer it as usual.
    partial->send(slow.substr(half));
    slow_status = partial->receive().status;
  } catch (const std::exception&) {
  }
  EXPECT_EQ(slow_status, 200) << "the request whose body was arriving was cut";
  EXPECT_THROW(idle->receive(), std::exception);
  // Far sooner than the idle connection's own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  partial.reset();  // answers the service's close, as the desktop program does
  idle.reset();
  EXPECT_EQ(service.wait(), 0);
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
}

TEST(CloudProcess, FailedSignInsAreLimited) {
  Process service(fresh_store_url(), {});
  Client c(service.port());
  std::string name = unique_name("target");
  ASSERT_EQ(c.post("/api/register", json{{"name", name}, {"password", kPassword}}).status, 200);
  // Five failures for one name from one address pass as 401. After them even the right password
  // gets 429, so the limit is checked before the password counts.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.post("/api/login", json{{"name", name}, {"password", "wrong wrong wrong"}}).status,
              401);
  auto blocked = c.post("/api/login", json{{"name", name}, {"password", kPassword}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.error().empty());
  // Parallel guesses at one name: no more of them than the name's limit reach the password check.
  std::string raced = unique_name("raced");
  ASSERT_EQ(c.post("/api/register", json{{"name", raced}, {"password", kPassword}}).status, 200);
  constexpr int kParallel = 20;
  std::vector<int> statuses(kParallel, 0);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kParallel; ++i)
    guessers.emplace_back([&, i] {
      statuses[i] =
          c.post("/api/login", json{{"name", raced}, {"password", "wrong wrong wrong"}}).status;
    });
  for (auto& t : guessers) t.join();
  // Exactly five get as far as a 401, even when all 20 arrive together. A service that counted a
  // failure only after checking the password would let more of them through.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kParallel - 5);
  // Per address: failures spread over many names end at the address's limit of 100, and until
  // then someone else behind the same address still signs in.
  std::string neighbour = unique_name("neighbour");
  ASSERT_EQ(c.post("/api/register", json{{"name", neighbour}, {"password", kPassword}}).status,
            200);
  // Starts at 10 because the two names above brought five failures each; the attempts answered 429
  // were not counted. Each new name is used once, so no limit of a single name gets in the way,
  // and the last turn makes 100.
  for (int failures = 10; failures < 100; ++failures) {
    ASSERT_EQ(c.post("/api/login",
                     json{{"name", unique_name("spray")}, {"password", "wrong wrong wrong"}})
                  .status,
              401)
        << "after " << failures << " failures";
    if (failures == 50)
      EXPECT_EQ(c.post("/api/login", json{{"name", neighbour}, {"password", kPassword}}).status,
                200);
  }
  // The neighbour's successful sign-in halfway did not reset the address's count. Now both its
  // right password and an unknown name are refused.
  EXPECT_EQ(c.post("/api/login", json{{"name", neighbour}, {"password", kPassword}}).status, 429);
  EXPECT_EQ(c.post("/api/login", json{{"name", unique_name("spray")}, {"password", "x"}}).status,
            429);
}

TEST(CloudProcess, SignInLimitsKeepTheOwnerIn) {
  Process service(fresh_store_url(), {});
  Client owner(service.port(), "127.0.0.1"), guesser(service.port(), "127.0.0.2");
  std::string name = unique_name("owner");
  ASSERT_EQ(owner.post("/api/register", json{{"name", name}, {"password", kPassword}}).status, 200);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        guesser.post("/api/login", json{{"name", name}, {"password", "wrong wrong wrong"}}).status,
        401);
  EXPECT_EQ(guesser.post("/api/login", json{{"name", name}, {"password", kPassword}}).status, 429);
  // The guesser's failures stop the guesser, not the owner elsewhere.
  EXPECT_EQ(owner.post("/api/login", json{{"name", name}, {"password", kPassword}}).status, 200);
  // A name no account can have is counted under the address alone: it never reaches a limit of
  // its own, however long it is.
  Client other(service.port(), "127.0.0.3");
  // One name is too short and the other far too long for an account. Each is tried six times, one
  // more than the five after which a real name is refused, and still gets 401. The 12 failures
  // stay far below the address's 100.
  for (const std::string& bad : {std::string("x"), std::string(100000, 'n')})
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(
          other.post("/api/login", json{{"name", bad}, {"password", "wrong wrong wrong"}}).status,
          401);
}

TEST(CloudProcess, RegistrationsPerAddressAreLimited) {
  Process service(fresh_store_url(), {});
  Client crowd(service.port(), "127.0.0.4");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Five threads with ten registrations each reach the limit of 50 exactly while running side by
  // side, so the count must neither refuse one too early nor miss any: the next one has to be the
  // first 429.
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (crowd
                .post("/api/register",
                      json{{"name", unique_name("crowd")}, {"password", kPassword}})
                .status == 200)
          ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 50);
  auto refused =
      crowd.post("/api/register", json{{"name", unique_name("crowd")}, {"password", kPassword}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.error().empty());
  Client elsewhere(service.port(), "127.0.0.5");
  EXPECT_EQ(
      elsewhere.post("/api/register", json{{"name", unique_name("other")}, {"password", kPassword}})
          .status,
      200);
}

TEST(CloudProcess, TheAdminNameIsTakenOnlyByRegistering) {
  std::string chief = unique_name("chief");
  // The name is reserved by the option alone; no account holds it until the registration at the
  // end.
  Process service(fresh_store_url(), {"--admin", chief});
  Client c(service.port());
  auto reg =
      c.post("/api/register", json{{"name", unique_name("climber")}, {"password", kPassword}});
  ASSERT_EQ(reg.status, 200);
  std::string token = reg.body["token"];
  std::string upper = chief;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may have.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& name : {chief, upper}) {
    auto r = c.post("/api/profile", json{{"password", kPassword}, {"name", name}}, token);
    // Answered as if the name were taken, in either letter case. Otherwise an ordinary account
    // could become administrator by renaming itself.
    EXPECT_EQ(r.status, 409) << name;
  }
  EXPECT_EQ(c.post("/api/admin/users", json::object(), token).status, 403);
  // This also shows that the refused renames did not use the name up.
  auto admin = c.post("/api/register", json{{"name", chief}, {"password", kPassword}});
  ASSERT_EQ(admin.status, 200);
  EXPECT_EQ(admin.body["admin"], true);
}

TEST(CloudProcess, SqliteFileIsPrivate) {
  if (store_kind() != "sqlite") GTEST_SKIP() << "a SQLite file only";
  std::string url = fresh_store_url();
  Process service(url, {});
  // Makes the service write, so that the files SQLite keeps beside the database exist. They are
  // looked at while the service still runs, as SQLite normally removes them when the last
  // connection closes.
  ASSERT_EQ(
      Client(service.port())
          .post("/api/register", json{{"name", unique_name("private")}, {"password", kPassword}})
          .status,
      200);
  for (const std::string& suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    // substr(7) drops the "sqlite:" in front of the path. All three files are checked because
    // recent rows can sit in the -wal file before they reach the database.
    ASSERT_EQ(::stat((url.substr(7) + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

// Several instances behind a load balancer share one database and nothing else.
TEST(CloudProcess, TwoInstancesShareOneStore) {
  std::string url = fresh_store_url();
  // Both processes get the same address, so whatever one learns about the other's work has to come
  // through the store.
  Process first(url, {}), second(url, {});
  Client one(first.port()), two(second.port());
  auto reg = [&](const Client& via, const std::string& stem) {
    auto r = via.post("/api/register", json{{"name", unique_name(stem)}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Account{r.body.value("name", ""), r.body.value("id", ""), r.body.value("token", "")};
  };
  auto a = reg(one, "left"), b = reg(two, "right");
  // A token issued by one instance works on the other.
  EXPECT_EQ(two.post("/api/sync", json::object(), a.token).status, 200);
  // A message sent through one is read through the other.
  ASSERT_EQ(one.post("/api/invite", json{{"name", b.name}}, a.token).status, 200);
  json id = two.post("/api/friends", json::object(), b.token).body["items"][0]["id"];
  ASSERT_EQ(two.post("/api/respond", json{{"id", id}, {"action", "accept"}}, b.token).status, 200);
  ASSERT_EQ(one.post("/api/send", json{{"id", id}, {"text", "across"}}, a.token).status, 200);
  auto chat = two.post("/api/chat", json{{"id", id}}, b.token);
  ASSERT_EQ(chat.status, 200);
  ASSERT_EQ(chat.body["items"].size(), 1u);
  EXPECT_EQ(chat.body["items"][0]["body"], "across");
  // The sign-in limit holds across instances: failures through one count on the other.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ((i % 2 ? one : two)
                  .post("/api/login", json{{"name", b.name}, {"password", "wrong wrong wrong"}})
                  .status,
              401);
  // The five failures were split, i = 0, 2 and 4 through the second instance and 1 and 3 through
  // the first, so neither saw five itself. Both must still refuse the right password.
  EXPECT_EQ(one.post("/api/login", json{{"name", b.name}, {"password", kPassword}}).status, 429);
  EXPECT_EQ(two.post("/api/login", json{{"name", b.name}, {"password", kPassword}}).status, 429);
  // Two devices of one account syncing at once, each through its own instance, lose nothing.
  auto device = one.post("/api/login", json{{"name", a.name}, {"password", kPassword}});
  const Client* via[2] = {&one, &two};
  std::string tokens[2] = {a.token, device.body["token"]};
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  // Device 0 sends even versions and device 1 odd ones, so no two are equal and the winner does
  // not depend on who comes first. The highest is 1000 + 2 * 29 + 1 = 1059 from device 1, which
  // carries the value 29.
  auto run = [&](int d) {
    json days = json::object();
    for (int i = 0; i < kRounds; ++i) {
      days["2026-07-01"].push_back(std::to_string(d) + "-" + std::to_string(i));
      if (via[d]
              ->post("/api/sync", json{{"days", days}, {"positions", {{i, 1000 + 2 * i + d}}}},
                     tokens[d])
              .status != 200)
        ++failures;
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(failures, 0);
  auto all = two.post("/api/sync", json::object(), a.token).body;
  EXPECT_EQ(all["days"]["2026-07-01"].size(), 2u * kRounds);
  EXPECT_EQ(all["positions"][0], json({kRounds - 1, 1000 + 2 * (kRounds - 1) + 1}));
}

TEST(CloudProcess, StartUpFailuresExitWithOneLine) {
  const std::string sqlite = "sqlite:" + work_dir() + "/start.db";
  // Complete but for --db, so each case made with it fails for the one thing it adds or lacks.
  // Port 0 lets the system choose a free port, so no case fails because a port is in use.
  const std::vector<std::string> base = {"--listen",  "127.0.0.1:0", "--tls-cert",
                                         cert_file(), "--tls-key",   key_file()};
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Among the cases are a port above 65535 and a PostgreSQL address where a connection should
  // fail; its connect_timeout keeps that case short.
  const std::vector<std::string> cases[] = {
      with({}),                                                  // no --db
      with({"--db", sqlite, "--verbose"}),                       // unknown option
      with({"--db", sqlite, "--timezone", "Mars/Olympus"}),      // unknown zone
      with({"--db", sqlite, "--timezone", "../../etc/passwd"}),  // not a zone name
      with({"--db", sqlite, "--admin", "a b"}),                  // not an account name
      with({"--db", sqlite, "--admin", "ab"}),
      with({"--db", sqlite, "--trust-proxy", "balancer.local"}),  // not a numeric address
      with({"--db", "sqlite:/nonexistent-dir/x.db"}),
      with({"--db", "mysql://localhost/x"}),
      with({"--db", "postgresql://127.0.0.1:1/none?connect_timeout=2"}),
      {"--listen", "127.0.0.1:99999", "--tls-cert", cert_file(), "--tls-key", key_file(), "--db",
       sqlite},
      {"--listen", "nowhere:80", "--tls-cert", cert_file(), "--tls-key", key_file(), "--db",
       sqlite},
      {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem", "--tls-key", key_file(), "--db",
       sqlite},
  };
  for (const auto& args : cases) {
    std::string err;
    // The arguments' last element names the case in a failure. Counting line ends checks that the
    // reason is given, and on a single line.
    EXPECT_EQ(run_to_end(args, err), 2) << args.back();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace lanjian::cloud::test
