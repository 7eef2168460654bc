// lanjian-cloud: the cloud service of 岚笺 (accounts, sync, friends, chat) over HTTPS.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "admin_cli.hpp"
#include "config.hpp"
#include "https_server.hpp"
#include "limits.hpp"
#include "request_log.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

constexpr const char* kUsage =
    "lanjian-cloud --listen ADDR:PORT --tls-cert FILE --tls-key FILE --db URL "
    "[--admin NAME] [--timezone ZONE] [--max-connections N] [--trust-proxy ADDR] "
    "[--admin-listen ADDR:PORT] [--log-format text|json] [--config FILE]";

constexpr const char* kSubcommands =
    "\ncommands on the store of a service, also while it runs (each takes --db URL, --config FILE"
    " and --help):\n"
    "  lanjian-cloud users                 lists the accounts: id, name, state\n"
    "  lanjian-cloud disable NAME          disables an account and ends its sessions\n"
    "  lanjian-cloud enable NAME           enables a disabled account\n"
    "  lanjian-cloud reset-password NAME   prints a new password and ends the account's sessions\n"
    "  lanjian-cloud backup FILE           copies a SQLite store consistently\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "lanjian-cloud: %s (usage: %s; see --help)\n", why.c_str(), kUsage);
  return 2;
}

// "ADDR:PORT" or "[IPV6]:PORT" into its parts; false when it has no port of 0 to 65535.
bool split_address(const std::string& text, std::string& address, unsigned short& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  std::string digits = text.substr(colon + 1);
  char* end = nullptr;
  long p = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || p < 0 || p > 65535) return false;
  port = static_cast<unsigned short>(p);
  return true;
}

// A zone is a name of the system's time-zone database, such as "Asia/Shanghai". The C library
// silently falls back to UTC for an unknown name, so the file is checked first.
bool known_zone(const std::string& zone) {
  if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string::npos) return false;
  const char* dir = std::getenv("TZDIR");
  std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + zone;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// kMaxConnections, or fewer when the process may not open that many descriptors.
std::size_t default_max_connections() {
  using namespace lanjian::cloud::limits;
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  if (r.rlim_cur <= 2 * kReservedDescriptors) return std::max<std::size_t>(1, r.rlim_cur / 2);
  return std::min<std::size_t>(kMaxConnections, r.rlim_cur - kReservedDescriptors);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && lanjian::cloud::is_subcommand(args[0]))
    return lanjian::cloud::run_subcommand(args);
  lanjian::cloud::Config config;
  try {
    config = lanjian::cloud::read_config(lanjian::cloud::serve_options(), args);
  } catch (const lanjian::cloud::ConfigError& e) {
    return usage(e.what());
  }
  if (config.help) {
    std::printf("lanjian-cloud: the cloud service of 岚笺 (accounts, sync, friends, chat)\n\n%s%s",
                lanjian::cloud::help_text(kUsage, lanjian::cloud::serve_options()).c_str(),
                kSubcommands);
    return 0;
  }
  if (config.version) {
    std::printf("lanjian-cloud %s\n", LANJIAN_CLOUD_VERSION);
    return 0;
  }
  if (!config.operands.empty()) return usage("unknown command " + config.operands[0]);
  std::string listen = config.get("listen"), cert = config.get("tls-cert"),
              key = config.get("tls-key"), db = config.get("db"), admin = config.get("admin"),
              zone = config.get("timezone"), max_connections = config.get("max-connections"),
              trusted_proxy = config.get("trust-proxy"), admin_listen = config.get("admin-listen");
  auto log_format = lanjian::cloud::parse_log_format(config.get("log-format"));
  if (!log_format) return usage("--log-format must be text or json");
  lanjian::cloud::set_log_format(*log_format);
  bool admin_given = config.has("admin");
  if (listen.empty() || cert.empty() || key.empty() || db.empty())
    return usage("--listen, --tls-cert, --tls-key and --db are required");

  lanjian::cloud::ListenOptions options;
  if (!split_address(listen, options.address, options.port))
    return usage("--listen must be ADDR:PORT with a port of 0 to 65535");
  // A service asked for any free port (a test, a trial) takes a free one for its admin
  // listener too, so that several of them on one machine never collide on the default.
  if (admin_listen.empty())
    admin_listen = options.port == 0 ? "127.0.0.1:0" : lanjian::cloud::limits::kDefaultAdminListen;
  if (!split_address(admin_listen, options.admin_address, options.admin_port))
    return usage("--admin-listen must be ADDR:PORT with a port of 0 to 65535");
  char* end = nullptr;
  options.cert_file = cert;
  options.key_file = key;
  if (!trusted_proxy.empty()) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(trusted_proxy, ec);
    if (ec) return usage("--trust-proxy needs a numeric address, not " + trusted_proxy);
    options.trusted_proxy = address.to_string();
  }
  options.max_connections = default_max_connections();
  if (!max_connections.empty()) {
    long n = std::strtol(max_connections.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || static_cast<std::size_t>(n) > options.max_connections)
      return usage("--max-connections must be 1 to " + std::to_string(options.max_connections));
    options.max_connections = static_cast<std::size_t>(n);
  }

  // An account could never be registered under a name outside the rule.
  if (admin_given && !lanjian::cloud::valid_name(admin))
    return usage("--admin must be an account name: 3 to 32 of A-Z a-z 0-9 _ . -, not '" + admin +
                 "'");
  if (!known_zone(zone)) return usage("unknown time zone " + zone);
  // Set once, before any thread starts; every later localtime_r reads it.
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();

  // A peer or log reader that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A database host that does not answer fails the start within this many seconds instead of
  // the system's TCP timeout (a connection string's own connect_timeout still wins).
  ::setenv("PGCONNECT_TIMEOUT", "10", /*overwrite=*/0);

  if (!lanjian::cloud::init_secrets()) {
    lanjian::cloud::log_error("libsodium failed to start");
    return 2;
  }
  std::unique_ptr<lanjian::cloud::Store> store;
  try {
    if (db.rfind("sqlite:", 0) != 0)
      options.workers = lanjian::cloud::limits::kPostgresWorkerThreads;
    store =
        lanjian::cloud::open_store(db, options.workers + lanjian::cloud::limits::kConcurrentHashes);
  } catch (const std::exception& e) {
    lanjian::cloud::log_error(e.what());
    return 2;
  }
  lanjian::cloud::Service service(*store, admin);
  return lanjian::cloud::run_https(options, service);
}
