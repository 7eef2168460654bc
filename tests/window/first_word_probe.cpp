// The real window on a page of someone else's choosing, for benchmarks that time the page in
// WebKitGTK as the desktop program shows it: the same window, view and engine settings, a fresh
// profile folder. The program prints the wall-clock time of its navigate call, in milliseconds
// since the epoch, as the first line of standard output, then shows the page until the window is
// closed or the process is ended. The page itself reports what it measures to whoever served it.
//
//   lanjian-first-word-probe ADDRESS PROFILE-FOLDER
#include <chrono>
#include <cstdio>

#include "window/window.hpp"

int main(int argc, char** argv) {
  namespace window = lanjian::window;
  if (argc != 3) {
    std::fprintf(stderr, "usage: lanjian-first-word-probe ADDRESS PROFILE-FOLDER\n");
    return 2;
  }
  window::WindowOptions options;
  options.user_data_folder = argv[2];
  auto opened = window::Window::open(options);
  if (!opened.window) {
    std::fprintf(stderr, "lanjian-first-word-probe: the window could not be opened\n");
    return 1;
  }
  opened.window->set_minimum_size(window::kMinimumSize);
  // Printed before the call, so the reader may take its time; the call itself only queues the load.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
  opened.window->navigate(argv[1]);
  opened.window->run();
  return 0;
}
