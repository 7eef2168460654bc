// A server over a small content set in a process of its own, for the tests that need its
// descriptors apart from the test's: lanjian-test-server [DESCRIPTOR-LIMIT]. Prints the start
// address, then serves until it is killed. The set: index.html and a words.js of 3,000,000 bytes,
// more than a connection's socket buffers hold.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "content_set.hpp"
#include "serve.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::strtoul(argv[1], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
  }
  auto content = std::make_shared<lanjian::server::ContentSet>();
  content->add_copy("index.html", "<!doctype html><title>test server</title>\n");
  std::string words(3'000'000, 'w');
  for (std::size_t i = 0; i < words.size(); i += 1000) words[i] = '\n';
  content->add_copy("words.js", words);
  const auto started =
      lanjian::server::serve({.port = 0, .cloud_origin = "https://127.0.0.1:1"}, content);
  if (!started) return 1;
  std::printf("%s\n", started.start_address.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
