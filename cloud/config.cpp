// Options from flags, a configuration file and the environment.
#include "config.hpp"

#include <cstdlib>
#include <fstream>
#include <set>

#include "limits.hpp"

namespace lanjian::cloud {
namespace {

// Also serves as the test for a known name: nullptr means that no option is called so.
const OptionSpec* find_spec(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const auto& s : specs)
    if (name == s.name) return &s;
  return nullptr;
}

// Dropping "\r" as well lets a file with CRLF line ends read like one with LF, since getline
// leaves the "\r" in place.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::map<std::string, std::string> read_file(const std::vector<OptionSpec>& specs,
                                             const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError("cannot read the configuration file " + path);
  std::map<std::string, std::string> out;
  std::string line;
  // Blank and comment lines count too, so the number in an error matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    auto where = path + " line " + std::to_string(number);
    // Only the first "=" separates, so a value may hold more of them: "db = a?b=c" gives the key
    // "db" and the value "a?b=c". A "#" after the start of the line belongs to the value as well.
    auto eq = text.find('=');
    if (eq == std::string::npos) throw ConfigError(where + ": expected name = value");
    std::string key = trim(text.substr(0, eq));
    if (key == "config") throw ConfigError(where + ": a configuration file cannot name another");
    if (!find_spec(specs, key)) throw ConfigError(where + ": unknown key " + key);
    // emplace keeps the existing entry and reports false on a repeat, so a doubled key is an error
    // here, unlike a repeated flag.
    if (!out.emplace(key, trim(text.substr(eq + 1))).second)
      throw ConfigError(where + ": " + key + " is given twice");
  }
  return out;
}

}  // namespace

std::string env_name(const std::string& option) {
  std::string n = "LANJIAN_CLOUD_";
  // Plain ASCII arithmetic, so the process's locale has no say: "t" (116) becomes "T" (84). Digits
  // pass unchanged.
  for (char c : option) n += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return n;
}

// Works in two passes: the first sorts the words into flags, operands and the file's name, the
// second settles each option of specs from the sources in order of rank. The file is read in
// between, so --config may stand anywhere among the flags.
Config read_config(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args) {
  Config config;
  std::map<std::string, std::string> flags;
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Parsing goes on after this, so a bad option beside --help still throws.
    if (a == "--help" || a == "-h") {
      config.help = true;
      continue;
    }
    if (a == "--version") {
      config.version = true;
      continue;
    }
    // A lone "--" and words with a single dash, apart from -h, are operands; "--" does not end the
    // options.
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      config.operands.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      // Checked before the value is looked for, so a misspelt last option is reported as unknown
      // and not as lacking a value.
      if (name != "config" && !find_spec(specs, name))
        throw ConfigError("unknown option --" + name);
      if (i + 1 >= args.size()) throw ConfigError("--" + name + " needs a value");
      // The next word is taken whatever it looks like: "--admin --help" sets admin to "--help" and
      // shows no help.
      value = args[++i];
    }
    if (name == "config") {
      if (!file.empty()) throw ConfigError("--config is given twice");
      file = value;
      continue;
    }
    if (!find_spec(specs, name)) throw ConfigError("unknown option --" + name);
    flags[name] = value;  // a later flag wins, as with most programs
  }
  // Leaves before the file and the environment are read, so help works even when the file named is
  // unreadable; values stays empty.
  if (config.help || config.version) return config;

  std::map<std::string, std::string> from_file;
  if (!file.empty()) from_file = read_file(specs, file);
  // A source counts as soon as it names the option, even with an empty value: a variable set to ""
  // still beats the fallback. An option found nowhere gets no entry, and a required one raises no
  // error here.
  for (const auto& s : specs) {
    if (auto f = flags.find(s.name); f != flags.end()) {
      config.values[s.name] = f->second;
    } else if (auto g = from_file.find(s.name); g != from_file.end()) {
      config.values[s.name] = g->second;
    } else if (const char* e = std::getenv(env_name(s.name).c_str())) {
      config.values[s.name] = e;
    } else if (s.fallback) {
      config.values[s.name] = s.fallback;
    }
  }
  return config;
}

std::string help_text(const std::string& usage, const std::vector<OptionSpec>& specs) {
  std::string out = "usage: " + usage +
                    "\n\noptions (a flag wins over --config FILE, the file over "
                    "the environment variable):\n";
  auto line = [&](const std::string& flag, const std::string& help, const std::string& shown,
                  const std::string& env) {
    std::string head = "  " + flag;
    // Pads to a common column; a longer head is not cut but pushes its help text to the right.
    if (head.size() < 30) head.resize(30, ' ');
    out += head + " " + help + " (" + shown + (env.empty() ? "" : "; " + env) + ")\n";
  };
  for (const auto& s : specs) {
    // The order matters: a default computed at start has no fallback to print, so its
    // shown_default must be tried before "none" is reached.
    std::string shown = s.required        ? std::string("required")
                        : s.shown_default ? std::string("default: ") + s.shown_default
                        : s.fallback      ? std::string("default: ") + s.fallback
                                          : std::string("default: none");
    line("--" + std::string(s.name) + " " + s.value, s.help, shown, env_name(s.name));
  }
  line("--config FILE", "name = value lines; keys are the options' names", "default: none", "");
  line("--help", "this text, then exit", "", "");
  line("--version", "the version, then exit", "", "");
  // An empty default text reads oddly; drop the parentheses it left.
  for (std::string::size_type p; (p = out.find(" ()")) != std::string::npos;) out.erase(p, 3);
  return out;
}

const std::vector<OptionSpec>& serve_options() {
  // These two strings are static because specs keeps bare c_str() pointers into them; they must be
  // built before it and live as long.
  static const std::string connections = "the open-file limit less " +
                                         std::to_string(limits::kReservedDescriptors) +
                                         ", at most " + std::to_string(limits::kMaxConnections);
  static const std::string admin_listen =
      std::string(limits::kDefaultAdminListen) + ", a free port when --listen's port is 0";
  static const std::vector<OptionSpec> specs = {
      {"listen", "ADDR:PORT", nullptr, "address and port of the HTTPS listener", nullptr, true},
      {"tls-cert", "FILE", nullptr, "certificate chain in PEM", nullptr, true},
      {"tls-key", "FILE", nullptr, "private key in PEM", nullptr, true},
      {"db", "URL", nullptr, "the store: sqlite:PATH or postgresql://...", nullptr, true},
      {"admin", "NAME", nullptr, "the account name of the administrator"},
      {"timezone", "ZONE", limits::kDefaultTimezone, "time zone of the study days"},
      {"max-connections", "N", nullptr, "most connections open at once", connections.c_str()},
      {"trust-proxy", "ADDR", nullptr,
       "a reverse proxy whose X-Forwarded-For names the client and whose X-Request-Id is kept"},
      {"admin-listen", "ADDR:PORT", nullptr,
       "address and port of the health and metrics listener (plain HTTP)", admin_listen.c_str()},
      {"log-format", "FORMAT", "text", "the log on stderr: text, or json for one object a line"},
  };
  return specs;
}

}  // namespace lanjian::cloud
