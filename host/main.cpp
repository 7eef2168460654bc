// The desktop program: starts the loopback server, then shows the page it serves in the main
// window until the user closes it.
//
// Two steps of the Windows start-up belong to the Win32 window (window_win32.cpp): COM is a
// single-threaded apartment on the main thread from before main on, and the process declares
// itself DPI-aware as the window opens. On Linux neither has meaning: GTK reports each monitor's
// scale itself, and the window turns its device-pixel sizes into GTK's units with it.
#include <cstdlib>

#include "server/serve.hpp"
#include "window/placement.hpp"
#include "window/window.hpp"

namespace {

constexpr char kPortTaken[] = "岚笺已打开或本机端口 49732 已被占用。";
constexpr char kNoDisplay[] = "岚笺无法打开窗口：没有可用的图形显示。";

// Start-up failures end here: status 0 once the user has read the message, 1 when there was no
// display to show it on.
[[noreturn]] void fail(const char* message) { std::_Exit(lanjian::window::alert(message) ? 0 : 1); }

}  // namespace

int main() {
  namespace window = lanjian::window;

  // The server binds its listener before anything else: a second copy of the program stops here,
  // before it opens a window.
  const auto started = lanjian::server::serve();
  if (!started) fail(kPortTaken);

  window::WindowOptions options;
  options.user_data_folder = window::profile_folder();
  auto opened = window::Window::open(options);
  if (!opened.window) {
    if (opened.error == window::OpenError::no_display) {
      window::alert(kNoDisplay);
      std::_Exit(1);
    }
    fail(window::kEngineMissing);
  }

  opened.window->set_minimum_size(window::kMinimumSize);
  opened.window->navigate(started.start_address);
  opened.window->run();
  opened.window->close();
  // Closing the window ends the program at once: the server's threads and any call it is still
  // relaying are dropped with the process rather than wound down.
  std::_Exit(0);
}
