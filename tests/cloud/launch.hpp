// Starting lanjian-cloud and reading the address it listens on; shared by the tests and the
// load driver.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lanjian::cloud::test {

struct Started {
  pid_t pid = -1;
  int port = 0;        // 0 when the service did not print its address
  int admin_port = 0;  // the health and metrics listener's
  std::string line;    // the first line it printed
};

// Runs `bin` with `args`, its standard error into `log_file` (discarded when empty), and waits
// for its "listening on https://127.0.0.1:PORT" line and the "admin on http://ADDR:PORT" after.
Started start_cloud(const std::string& bin, const std::vector<std::string>& args,
                    const std::string& log_file);

}  // namespace lanjian::cloud::test
