// The administrator's commands at the shell (accounts, backups) on the store of a running
// service, and the service's options from flags, a configuration file and the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "harness.hpp"
#include "launch.hpp"

using namespace lanjian::cloud::test;

namespace {

const std::string kPassword = "correct horse 1";

// The status is the exit code, or 128 plus the signal number when the program was killed, so a
// death by signal 9 shows as 137.
struct Output {
  int status = -1;
  std::string out, err;
};

// Runs lanjian-cloud with `args` to its end, keeping what it printed.
Output run(const std::vector<std::string>& args) {
  // The file name is the same on each call and both files are truncated when opened, so calls must
  // follow one another; two at once would mix their output.
  std::string out_file = work_dir() + "/cli-out.txt";
  Output o;
  // A copy, because execv takes pointers to writable characters and the arguments come in as
  // const.
  std::vector<std::string> all = args;
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(out_file.c_str(), "w");
    if (f) dup2(fileno(f), STDOUT_FILENO);
    std::vector<char*> argv;
    static std::string bin = std::getenv("LANJIAN_CLOUD_BIN");
    argv.push_back(bin.data());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string err_file = out_file + ".err";
    FILE* e = std::fopen(err_file.c_str(), "w");
    if (e) dup2(fileno(e), STDERR_FILENO);
    // execv returns only when it fails. The child then leaves with 127 through _exit, which skips
    // the exit handlers and stdio buffers it inherited from the test process.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Read only after waitpid has returned, so the output is complete. A file that could not be
  // opened reads as an empty string.
  o.out = slurp(out_file);
  o.err = slurp(out_file + ".err");
  return o;
}

// Joins the stem, the last five digits of the process id and a counter: process 123456 asking
// first for "Alice" gets "Alice.23456.1". The counter lets one stem serve several accounts.
std::string unique_name(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "." + std::to_string(getpid() % 100000) + "." + std::to_string(++n);
}

struct Account {
  std::string name, token;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the answer
// holds no token the account carries an empty one, and the caller's later checks fail.
Account sign_up(const Client& c, const std::string& stem) {
  std::string name = unique_name(stem);
  auto r = c.post("/api/register", json{{"name", name}, {"password", kPassword}});
  EXPECT_EQ(r.status, 200) << r.body;
  return {name, r.body.value("token", "")};
}

int login(const Client& c, const std::string& name, const std::string& password) {
  return c.post("/api/login", json{{"name", name}, {"password", password}}).status;
}

// An empty sync serves as a probe of the session: 200 while the token is accepted, 401 once the
// session has ended.
int sync_status(const Client& c, const Account& a) {
  return c.post("/api/sync", json::object(), a.token).status;
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a caller starts a program that reads it. Earlier content is replaced.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

// Each command runs as its own process on the store, so these checks also show that the service
// picks up changes made from outside without a restart.
TEST(AdminCommands, ManageAccountsOfARunningService) {
  std::string url = fresh_store_url();
  Process service(url, {});
  Client c(service.port());
  auto a = sign_up(c, "Alice"), b = sign_up(c, "Bob");

  auto listed = run({"users", "--db", url});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The tabs on both sides pin the whole column, so a name ending in ".1" cannot match inside one
  // ending in ".12".
  EXPECT_NE(listed.out.find("\t" + a.name + "\tactive\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\t" + b.name + "\tactive\n"), std::string::npos) << listed.out;

  // Disabling ends the sessions and refuses sign-in; the other account is untouched. Names match
  // without regard to case, as at sign-in.
  auto disabled = run({"disable", "--db", url, a.name});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(sync_status(c, a), 401);
  // The password is still right here, and 403 tells a disabled account from the 401 that a wrong
  // password gets after the reset below.
  EXPECT_EQ(login(c, a.name, kPassword), 403);
  EXPECT_EQ(sync_status(c, b), 200);
  EXPECT_NE(run({"users", "--db", url}).out.find("\t" + a.name + "\tdisabled\n"),
            std::string::npos);
  ASSERT_EQ(run({"enable", "--db", url, a.name}).status, 0);
  EXPECT_EQ(login(c, a.name, kPassword), 200);

  // A reset prints a password that signs in, voids the old one and every session.
  std::string upper = b.name;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // and dots stay as they are, so only the letters of the stem change.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto reset = run({"reset-password", "--db", url, upper});
  ASSERT_EQ(reset.status, 0) << reset.err;
  ASSERT_FALSE(reset.out.empty());
  // The password is the first line of the output; without a line break, find gives npos and the
  // whole output is taken.
  std::string fresh = reset.out.substr(0, reset.out.find('\n'));
  EXPECT_GE(fresh.size(), 12u);
  EXPECT_EQ(sync_status(c, b), 401);
  EXPECT_EQ(login(c, b.name, kPassword), 401);
  EXPECT_EQ(login(c, b.name, fresh), 200);
  // A second reset answers another password.
  auto again = run({"reset-password", "--db", url, b.name});
  EXPECT_NE(again.out.substr(0, again.out.find('\n')), fresh);
}

TEST(AdminCommands, RefuseWhatTheyCannotDo) {
  std::string url = fresh_store_url();
  { Process service(url, {}); }  // the store exists, with no accounts
  std::string missing = work_dir() + "/never-made.db";
  // Status 1 stands for a well-formed command that could not be carried out, 2 for a command line
  // that is itself wrong. The text is looked for anywhere in the error output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"disable", "--db", url, "nobody.here"}, 1, "no account named nobody.here"},
      {{"reset-password", "--db", url, "nobody.here"}, 1, "no account named nobody.here"},
      {{"users"}, 2, "usage"},
      {{"disable", "--db", url}, 2, "usage"},
      {{"users", "--db", url, "--listen", "127.0.0.1:0"}, 2, "unknown option --listen"},
      {{"users", "--db", "sqlite:" + missing}, 1, "no store at"},
      {{"backup", "--db", "sqlite:" + missing, work_dir() + "/copy-of-nothing.db"},
       1,
       "no store at"},
      {{"backup", "--db", "postgresql://127.0.0.1/x", work_dir() + "/pg.db"}, 1, "pg_dump"},
  };
  for (const auto& k : cases) {
    auto o = run(k.args);
    EXPECT_EQ(o.status, k.status) << k.args[0] << " " << k.args.back() << ": " << o.err;
    EXPECT_NE(o.err.find(k.says), std::string::npos) << o.err;
  }
  // Checked after the loop, when both the users and the backup case have named this path.
  struct stat st {};
  EXPECT_NE(::stat(missing.c_str(), &st), 0) << "a mistyped store path became a file";
}

// Writes acknowledged before the backup starts are all in the copy, while syncs go on during it;
// a second service runs on the copy as it is.
TEST(AdminCommands, BackupUnderLoadHoldsEveryAcknowledgedWrite) {
  if (store_kind() != "sqlite") GTEST_SKIP() << "PostgreSQL is backed up with pg_dump";
  std::string url = fresh_store_url();
  Process service(url, {});
  Client c(service.port());
  constexpr int kWriters = 4;
  std::vector<Account> accounts;
  for (int i = 0; i < kWriters; ++i) accounts.push_back(sign_up(c, "Writer"));

  std::mutex m;
  // For each writer, the numbers whose sync was answered with 200. The writers and the main thread
  // share it, so it is touched only under the mutex while they run.
  std::vector<std::set<int>> acked(kWriters);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      Connection conn(service.port());
      for (int i = 1; !stop; ++i) {
        // Each write adds a key of its own and cycles through five dates: i = 7 gives key "1-7" on
        // 2026-01-03, since 1 + 7 % 5 is 3.
        json body = {
            {"days", {{"2026-01-0" + std::to_string(1 + i % 5), {"1-" + std::to_string(i)}}}}};
        if (conn.post("/api/sync", body, accounts[w].token).status != 200) {
          ++failures;
          return;
        }
        std::lock_guard<std::mutex> l(m);
        acked[w].insert(i);
      }
    });
  }
  auto acked_least = [&] {
    std::lock_guard<std::mutex> l(m);
    std::size_t least = SIZE_MAX;
    for (const auto& s : acked) least = std::min(least, s.size());
    return least;
  };
  // Waits for the slowest writer. The failure count is checked too, because a writer that failed
  // has stopped and its set would never reach 30.
  while (acked_least() < 30 && failures == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Taken before the backup starts: only these writes must be in the copy. Later ones may or may
  // not be.
  std::vector<std::set<int>> before;
  {
    std::lock_guard<std::mutex> l(m);
    before = acked;
  }
  std::string copy = work_dir() + "/backup-" + std::to_string(getpid()) + ".db";
  auto backup = run({"backup", "--db", url, copy});
  // The writers go on a little after the copy, so it was taken while they ran.
  std::size_t at_end = acked_least();
  // If the slowest writer stood at 42 when the backup returned, this waits until the least count
  // is 52.
  while (acked_least() < at_end + 10 && failures == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The threads are joined before the first ASSERT, which returns from the test on failure;
  // destroying a thread that is still joinable would end the whole process.
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures, 0);
  ASSERT_EQ(backup.status, 0) << backup.err;

  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy holds account data, so only its owner may read or write it. The mask drops the file
  // type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((copy + ".part").c_str(), &st), 0);

  Process second("sqlite:" + copy, {});
  Client c2(second.port());
  for (int w = 0; w < kWriters; ++w) {
    auto r = c2.post("/api/login", json{{"name", accounts[w].name}, {"password", kPassword}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto days =
        c2.post("/api/sync", json::object(), r.body["token"].get<std::string>()).body["days"];
    // The keys come back as "1-37"; dropping the first two characters leaves the write's number,
    // 37.
    std::set<int> found;
    for (auto& [date, keys] : days.items())
      for (auto& k : keys) found.insert(std::stoi(k.get<std::string>().substr(2)));
    for (int i : before[w]) ASSERT_TRUE(found.count(i)) << "write " << i << " of writer " << w;
  }
}

// A flag wins over the configuration file, the file over the environment. Each source names a
// different unknown zone, so the refusal tells which one won.
TEST(ServiceOptions, FlagsOverFileOverEnvironment) {
  const std::string sqlite = "sqlite:" + work_dir() + "/options.db";
  const std::string file = work_dir() + "/options.conf";
  // Everything else the service is given, the same in each case, so that the refusal comes from
  // the option under test.
  const std::vector<std::string> base = {"--listen",  "127.0.0.1:0", "--tls-cert", cert_file(),
                                         "--tls-key", key_file(),    "--db",       sqlite};
  struct Case {
    bool env, in_file, flag;
    std::string winner;
  } cases[] = {
      {true, false, false, "Env/Zone"},
      {true, true, false, "File/Zone"},
      {false, true, true, "Flag/Zone"},
      {true, true, true, "Flag/Zone"},
  };
  // The comment and the blank line are there to be skipped by the parser.
  write_text(file, "# options\n\ntimezone = File/Zone\n");
  for (const auto& k : cases) {
    auto args = base;
    if (k.in_file) args.insert(args.end(), {"--config", file});
    if (k.flag) args.insert(args.end(), {"--timezone=Flag/Zone"});
    // Set in the test process for the service to inherit, and removed after the run so that the
    // case without it starts clean.
    if (k.env) ::setenv("LANJIAN_CLOUD_TIMEZONE", "Env/Zone", 1);
    std::string err;
    int status = run_to_end(args, err);
    ::unsetenv("LANJIAN_CLOUD_TIMEZONE");
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("unknown time zone " + k.winner), std::string::npos)
        << k.winner << ": " << err;
  }

  // Unknown keys and malformed lines are refused with the key or line they are on.
  struct Bad {
    std::string text, says;
  } bad[] = {
      {"timezone = UTC\nlisten-address = 127.0.0.1:1\n", "line 2: unknown key listen-address"},
      {"timezone\n", "line 1: expected name = value"},
      {"timezone = UTC\ntimezone = UTC\n", "timezone is given twice"},
      {"log-format = xml\n", "--log-format must be text or json"},
      {"admin-listen = loopback\n", "--admin-listen must be ADDR:PORT"},
  };
  for (const auto& b : bad) {
    write_text(file, b.text);
    auto args = base;
    args.insert(args.end(), {"--config", file});
    std::string err;
    EXPECT_EQ(run_to_end(args, err), 2) << err;
    EXPECT_NE(err.find(b.says), std::string::npos) << err;
  }
}

TEST(ServiceOptions, StartsFromAFileAloneAndDescribesItself) {
  const std::string file = work_dir() + "/whole.conf";
  // Port 0 lets the system choose a free port; the port actually taken is read from the start
  // result below.
  write_text(file, "listen = 127.0.0.1:0\ntls-cert = " + cert_file() + "\ntls-key = " + key_file() +
                       "\ndb = " + fresh_store_url() + "\n");
  auto started = start_cloud(std::getenv("LANJIAN_CLOUD_BIN"), {"--config", file}, "");
  ASSERT_GT(started.port, 0) << started.line;
  EXPECT_EQ(Client(started.port).post("/api/info", json::object()).status, 200);
  kill(started.pid, SIGKILL);
  waitpid(started.pid, nullptr, 0);

  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // The space after the name keeps "--admin" from being satisfied by "--admin-listen".
  for (const char* option :
       {"listen", "tls-cert", "tls-key", "db", "admin", "timezone", "max-connections",
        "trust-proxy", "admin-listen", "log-format", "config"})
    EXPECT_NE(help.out.find("--" + std::string(option) + " "), std::string::npos) << option;
  for (const char* fallback :
       {"default: Asia/Shanghai", "default: 127.0.0.1:8444", "default: text"})
    EXPECT_NE(help.out.find(fallback), std::string::npos) << fallback;
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.out.rfind("lanjian-cloud ", 0), 0u) << version.out;
}
