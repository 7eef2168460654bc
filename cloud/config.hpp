// The options of lanjian-cloud's commands, read from the command line, a configuration file
// named by --config, and the environment: a flag wins over the file, the file over the
// environment, and an option given nowhere takes its default.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace lanjian::cloud {

struct OptionSpec {
  const char* name;                     // without "--"; also the file's key
  const char* value;                    // what the value is, for --help ("ADDR:PORT")
  const char* fallback;                 // the default given to an option set nowhere; nullptr: none
  const char* help;                     // one line
  const char* shown_default = nullptr;  // --help's text for a default computed at start
  bool required = false;
};

// A bad command line, configuration file or environment value; what() names the option.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Config {
  std::map<std::string, std::string> values;  // by option name; options with no value absent
  std::vector<std::string> operands;          // the words that are not options, in order
  bool help = false;
  bool version = false;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// The environment variable of an option: LANJIAN_CLOUD_ and the name in capitals, "-" as "_"
// ("tls-cert" is LANJIAN_CLOUD_TLS_CERT).
std::string env_name(const std::string& option);

// Reads args (the words after the command's name). Every option takes a value, as "--name
// VALUE" or "--name=VALUE"; "--config FILE" reads a file of "name = value" lines ("#" starts a
// comment line) whose keys must be options of `specs`. Throws ConfigError.
Config read_config(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args);

// The --help text of a command: its usage line and one line per option with its default and
// its environment variable.
std::string help_text(const std::string& usage, const std::vector<OptionSpec>& specs);

// The options of the service itself (the command with no subcommand).
const std::vector<OptionSpec>& serve_options();

}  // namespace lanjian::cloud
