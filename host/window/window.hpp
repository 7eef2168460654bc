// The desktop program's main window: one top-level window holding one web view. The interface is
// the same on every platform; each platform adds one implementation file (window_gtk.cpp here).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace lanjian::window {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The window's fixed options. Sizes are outer sizes (frame included) in device pixels.
inline constexpr char kTitle[] = "岚笺";
inline constexpr Size kInitialSize{1080, 760};
inline constexpr Size kMinimumSize{440, 560};

struct WindowOptions {
  std::string title = kTitle;   // the caption; it does not follow the page's own title
  Size size = kInitialSize;     // initial outer size
  bool centred = true;          // centred on the primary monitor
  bool auto_focus = true;       // focus moves into the view whenever the window is active
  bool developer_mode = false;  // the engine's developer tools and default context menu
  std::filesystem::path user_data_folder;  // where the engine keeps the page's local storage
};

enum class OpenError {
  none,
  no_display,  // there is no display to show a window on
  no_engine,   // the web engine cannot be started
};

class Window;

struct OpenResult {
  std::unique_ptr<Window> window;  // null when opening failed
  OpenError error = OpenError::none;
};

class Window {
 public:
  // Creates the window, shows it, creates the web view inside it and waits until the view is
  // ready. A failure of the engine after this point ends the process with status 1.
  static OpenResult open(const WindowOptions& options);

  // From now on the user cannot resize the window below this outer size.
  void set_minimum_size(Size minimum);
  // The view loads this address.
  void navigate(const std::string& address);
  // Processes window events until the window has been closed.
  void run();
  // Asks the window to close; no effect once it is gone.
  void close();

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 private:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the start-up shows when the web engine cannot be started: it names the engine of the
// platform, so each implementation file defines it.
extern const char kEngineMissing[];

// Shows a modal system message box with this message, caption "岚笺", an OK button only, no icon
// and no owner window, and returns when the user has dismissed it. When no message box can be
// shown (no display), writes the message to standard error instead and returns false.
bool alert(const std::string& text);

}  // namespace lanjian::window
