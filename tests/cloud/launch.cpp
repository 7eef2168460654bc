/*
 * Forks and executes the program with its standard output on a pipe, then blocks reading that
 * pipe; the child keeps running and its pid passes to the caller.
 */
#include "launch.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace lanjian::cloud::test {

Started start_cloud(const std::string& bin, const std::vector<std::string>& args,
                    const std::string& log_file) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), bin);
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Started s;
  int out[2];
  if (pipe(out) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    int err = ::open(log_file.empty() ? "/dev/null" : log_file.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails: nothing was printed, so the caller gets a pid but port 0.
    _exit(127);
  }
  // While the parent held this write end, read_line would never see end of file from a child that
  // died early.
  close(out[1]);
  auto read_line = [&] {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  s.line = read_line();
  const std::string prefix = "listening on https://127.0.0.1:";
  if (s.line.rfind(prefix, 0) == 0) {
    s.port = std::stoi(s.line.substr(prefix.size()));
    std::string admin = read_line();
    // The last colon precedes the port even when the address has its own: [::1]:9100 gives 9100.
    if (auto colon = admin.rfind(':'); admin.rfind("admin on http://", 0) == 0 && colon != 0)
      s.admin_port = std::stoi(admin.substr(colon + 1));
  }
  close(out[0]);
  return s;
}

}  // namespace lanjian::cloud::test
