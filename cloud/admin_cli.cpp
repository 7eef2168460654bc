// lanjian-cloud users | disable | enable | reset-password | backup: what an administrator does
// at the shell, on the store of a running service (SQLite or PostgreSQL).
#include "admin_cli.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>

#include "config.hpp"
#include "fields.hpp"
#include "secrets.hpp"
#include "store.hpp"

namespace lanjian::cloud {
namespace {

const std::vector<OptionSpec> kDbOption = {
    {"db", "URL", nullptr, "the service's store: sqlite:PATH or postgresql://...", nullptr, true},
};

// One row of the command table. The Store pointer given to run is null for backup, which works
// from the db URL instead; the other commands get an open store.
struct Command {
  const char* operand;  // the word after the options, or nullptr
  const char* summary;
  std::function<int(Store*, const std::string& db, const std::string& operand)> run;
};

// A password for one sign-in, after which its holder sets their own: 20 letters and digits
// without the look-alikes 0 O 1 l I (about 114 bits).
std::string one_time_password() {
  static constexpr char kAlphabet[] = "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  std::string p;
  // sizeof counts the terminating NUL, so one is taken off to keep it out of the password.
  // randombytes_uniform picks each index without the bias a plain modulo would add.
  for (int i = 0; i < 20; ++i) p += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return p;
}

// Looks the account up by name_key, the same key registration stores, so a spelling that gives the
// same key finds it. An unknown name throws StoreError, which run_subcommand turns into a message
// and exit status 1.
User find_user(Store& store, const std::string& name) {
  auto u = store.user_by_name(name_key(name));
  if (!u) throw StoreError("no account named " + name);
  return *u;
}

int set_disabled(Store& store, const std::string& name, bool disabled) {
  auto u = find_user(store, name);
  store.set_disabled(u.id, disabled);
  // Prints the name as stored, which may be spelled differently from the operand.
  std::printf("%s %s\n", u.name.c_str(), disabled ? "disabled" : "enabled");
  return 0;
}

// The table is built on the first call and lives until the process ends, so run_subcommand can
// hold a reference into it.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"users",
       {nullptr, "lists the accounts: id, name, state",
        [](Store* s, const std::string&, const std::string&) {
          std::printf("id\tname\tstate\n");
          for (const auto& u : s->users())
            std::printf("%lld\t%s\t%s\n", static_cast<long long>(u.id), u.name.c_str(),
                        u.disabled ? "disabled" : "active");
          return 0;
        }}},
      {"disable",
       {"NAME", "disables an account and ends its sessions",
        [](Store* s, const std::string&, const std::string& name) {
          return set_disabled(*s, name, true);
        }}},
      {"enable",
       {"NAME", "enables a disabled account",
        [](Store* s, const std::string&, const std::string& name) {
          return set_disabled(*s, name, false);
        }}},
      {"reset-password",
       {"NAME", "sets a new password, prints it and ends the account's sessions",
        [](Store* s, const std::string&, const std::string& name) {
          auto u = find_user(*s, name);
          std::string password = one_time_password();
          // No token is kept: every session of the account ends.
          s->set_password(u.id, hash_password(password), "");
          // Printed after the store has accepted the hash: if set_password throws, no password
          // that does not work is shown. This is the one place the plain password appears, as the
          // store gets its hash.
          std::printf("%s\n", password.c_str());
          return 0;
        }}},
      {"backup",
       {"FILE", "copies a SQLite store, also while the service runs",
        [](Store*, const std::string& db, const std::string& file) {
          // rfind with position 0 is a prefix test, true just for URLs that start with sqlite:.
          if (db.rfind("sqlite:", 0) != 0)
            throw StoreError("backup copies SQLite stores; for PostgreSQL use pg_dump");
          // The prefix is 7 characters long, so sqlite:/a/b.db becomes /a/b.db.
          backup_sqlite(db.substr(7), file);
          return 0;
        }}},
  };
  return table;
}

std::string usage_of(const std::string& name, const Command& c) {
  return "lanjian-cloud " + name + " --db URL" + (c.operand ? std::string(" ") + c.operand : "");
}

}  // namespace

bool is_subcommand(const std::string& word) { return commands().count(word) != 0; }

// args must hold a word that is_subcommand accepts: at() throws on an empty list or an unknown
// name, and both lookups stand outside the try blocks. The exit status is 0 when done, 1 when the
// store or the command fails, and 2 when the command line is wrong.
int run_subcommand(const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  const Command& command = commands().at(name);
  std::string usage = usage_of(name, command);
  Config config;
  try {
    config = read_config(kDbOption, {args.begin() + 1, args.end()});
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "lanjian-cloud %s: %s (usage: %s)\n", name.c_str(), e.what(),
                 usage.c_str());
    return 2;
  }
  // Version and help are answered before the operand count is checked and before a store is
  // opened, so neither needs an operand or a running database.
  if (config.version) {
    std::printf("lanjian-cloud %s\n", LANJIAN_CLOUD_VERSION);
    return 0;
  }
  if (config.help) {
    std::printf("%s: %s\n\n%s", name.c_str(), command.summary, help_text(usage, kDbOption).c_str());
    return 0;
  }
  // The count must match exactly: disable without a name and users with an extra word both end in
  // the usage line and status 2.
  std::size_t wanted = command.operand ? 1 : 0;
  std::string db = config.get("db");
  if (db.empty() || config.operands.size() != wanted) {
    std::fprintf(stderr, "lanjian-cloud %s: usage: %s\n", name.c_str(), usage.c_str());
    return 2;
  }
  std::string operand = wanted ? config.operands[0] : "";
  try {
    std::unique_ptr<Store> store;
    // backup skips this block and runs with a null store; backup_sqlite gets the path and does its
    // own reading.
    if (name != "backup") {
      if (!init_secrets()) throw StoreError("libsodium failed to start");
      // The service makes its store; a command that made an empty one at a mistyped path would
      // only hide the mistake.
      struct stat st {};
      // Only SQLite paths can be tested this way; a PostgreSQL URL goes straight to open_store,
      // which has to report a bad one itself.
      if (db.rfind("sqlite:", 0) == 0 && ::stat(db.c_str() + 7, &st) != 0)
        throw StoreError("no store at " + db.substr(7));
      store = open_store(db, 1);
    }
    return command.run(store.get(), db, operand);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lanjian-cloud %s: %s\n", name.c_str(), e.what());
    return 1;
  }
}

}  // namespace lanjian::cloud
