// lanjian-server: the loopback server without a window, for a browser of the user's choice, the
// page tests and the benchmarks. Prints the start address as its first line and serves until
// SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the console closing).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "os.hpp"
#include "serve.hpp"

namespace {

constexpr const char* kUsage =
    "usage: lanjian-server [--port N] [--cloud-origin URL] [--ai-url URL]";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

int usage() {
  std::cerr << kUsage << "\n  defaults: --port " << lanjian::server::kDefaultPort
            << " --cloud-origin " << LANJIAN_CLOUD_ORIGIN_DEFAULT << " --ai-url "
            << LANJIAN_AI_URL_DEFAULT << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lanjian::server::ServeOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg == "--port" || arg == "--cloud-origin" || arg == "--ai-url") {
      if (i + 1 >= argc) return usage();
      value = argv[++i];
    } else {
      return usage();
    }
    if (arg == "--port") {
      auto port = parse_port(value);
      if (!port) return usage();
      options.port = *port;
    } else if (arg == "--cloud-origin" && !value.empty()) {
      options.cloud_origin = value;
    } else if (arg == "--ai-url" && !value.empty()) {
      options.ai_url = value;
    } else {
      return usage();
    }
  }

  // Before the server's threads exist.
  lanjian::os::prepare_stop_wait();
  lanjian::os::plain_line_ends();

  lanjian::server::ServeResult result = lanjian::server::serve(options);
  if (!result) {
    std::cerr << "lanjian-server: cannot listen on 127.0.0.1:" << options.port << ": "
              << result.error.message() << "\n";
    return 1;
  }
  std::cout << result.start_address << std::endl;  // flushed: the caller reads it at once

  lanjian::os::wait_for_stop();
  return 0;
}
