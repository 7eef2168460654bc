// The main window on Windows: a top-level Win32 window holding one Microsoft Edge WebView2 view.
//
// The engine is reached through its loader: WebView2Loader.dll when one lies beside the program
// (or in the system folder), else the loader linked into the program (WebView2LoaderStatic.lib,
// with the few runtime pieces it needs in loader_runtime_win32.c), so the program runs with no
// file beside it. A loader library is never taken from the working directory or PATH.
//
// Files the page hands over (a backup, an export) take the engine's own download handling: they
// are saved in the learner's downloads folder under the name the page gives, and the engine's
// download list offers to open them or show them in their folder. A file the page asks for
// (restoring a backup) is chosen in the engine's standard open dialog.
#include <windows.h>
// (windows.h first: the COM headers build on it)
#include <objbase.h>
#include <wrl/client.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "WebView2.h"
#include "window/placement.hpp"
#include "window/window.hpp"

using Microsoft::WRL::ComPtr;

namespace lanjian::window {

const char kEngineMissing[] = "请安装 Microsoft Edge WebView2 运行时后重试。";

namespace {

// COM is a single-threaded apartment on the main thread from before main on; the window and the
// view live in it. A failure here is not shown: the engine's own start reports what it needs.
const struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); }
} com_apartment;

constexpr wchar_t kClassName[] = L"LanJianMainWindow";
constexpr int kIconResource = 1;

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// The engine failed after opening had begun: nothing is shown, the process ends at once.
[[noreturn]] void engine_failed() { std::_Exit(1); }

// A COM completion handler that forwards Invoke to a function.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> invoke) : invoke_(std::move(invoke)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

 private:
  ~Handler() = default;
  LONG references_ = 1;
  std::function<HRESULT(Args...)> invoke_;
};

using EnvironmentHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, ICoreWebView2Environment*>;
using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  HRESULT, ICoreWebView2Controller*>;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The loader library beside the program or in the system folder, else the linked loader.
CreateEnvironment find_loader() {
  if (HMODULE library =
          LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                         LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (auto create = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
            GetProcAddress(library, "CreateCoreWebView2EnvironmentWithOptions")))) {
      return create;
    }
    FreeLibrary(library);
  }
  return &CreateCoreWebView2EnvironmentWithOptions;
}

// SetProcessDPIAware from user32.dll of the system folder only; its result is ignored.
void declare_dpi_aware() {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!user32) return;
  using SetAware = BOOL(WINAPI*)();
  if (auto set = reinterpret_cast<SetAware>(
          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")))) {
    set();
  }
}

}  // namespace

struct Window::Impl {
  static inline Impl* creating = nullptr;  // the window CreateWindowExW is making

  HWND hwnd = nullptr;
  Size initial{};
  Size minimum{};
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  bool ready = false;

  void fit_view() const {
    if (!controller || !hwnd) return;
    RECT client{};
    GetClientRect(hwnd, &client);
    controller->put_Bounds(client);
  }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      auto* created = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The system asks for the sizes before WM_NCCREATE, while the window is being created.
    if (!self && message == WM_GETMINMAXINFO) self = creating;
    if (!self) return DefWindowProcW(hwnd, message, w, l);
    switch (message) {
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        self->hwnd = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        break;
      case WM_SIZE:
        self->fit_view();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (self->controller) self->controller->NotifyParentWindowPositionChanged();
        break;
      case WM_ACTIVATE:
        if (LOWORD(w) != WA_INACTIVE && self->controller) {
          self->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
          return 0;
        }
        break;
      case WM_GETMINMAXINFO: {
        // The minimum once it is set; and no maximum below the initial size, which the system's
        // default (the screen and the frame) would cut on a screen narrower than the window.
        auto* info = reinterpret_cast<MINMAXINFO*>(l);
        if (self->minimum.width > 0 || self->minimum.height > 0) {
          info->ptMinTrackSize.x = self->minimum.width;
          info->ptMinTrackSize.y = self->minimum.height;
        }
        if (info->ptMaxTrackSize.x < self->initial.width)
          info->ptMaxTrackSize.x = self->initial.width;
        if (info->ptMaxTrackSize.y < self->initial.height)
          info->ptMaxTrackSize.y = self->initial.height;
        return 0;
      }
      case WM_NCLBUTTONDOWN:
        SetFocus(hwnd);
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, w, l);
  }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

OpenResult Window::open(const WindowOptions& options) {
  declare_dpi_aware();
  HINSTANCE instance = GetModuleHandleW(nullptr);

  // The icon group 1 at the system's default icon size, as both the large and the small icon.
  HICON icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             0, 0, LR_DEFAULTSIZE | LR_SHARED));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Impl::procedure;
  window_class.hInstance = instance;
  window_class.hIcon = icon;
  window_class.hIconSm = icon;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);

  auto impl = std::make_unique<Impl>();
  impl->initial = options.size;
  Point origin{CW_USEDEFAULT, CW_USEDEFAULT};
  if (options.centred) {
    origin = centred_origin({GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)},
                            options.size);
  }
  Impl::creating = impl.get();
  impl->hwnd = CreateWindowExW(0, kClassName, wide(options.title).c_str(), WS_OVERLAPPEDWINDOW,
                               origin.x, origin.y, options.size.width, options.size.height, nullptr,
                               nullptr, instance, impl.get());
  Impl::creating = nullptr;
  if (!impl->hwnd) return {nullptr, OpenError::no_display};
  ShowWindow(impl->hwnd, SW_SHOWDEFAULT);
  UpdateWindow(impl->hwnd);
  SetFocus(impl->hwnd);

  // A relative profile folder is the one under the working directory.
  std::error_code error;
  auto folder = std::filesystem::absolute(options.user_data_folder, error);
  if (error) folder = options.user_data_folder;

  Impl* self = impl.get();
  const bool developer_mode = options.developer_mode;
  auto* on_controller =
      new ControllerHandler([self, developer_mode](HRESULT result, ICoreWebView2Controller* made) {
        if (FAILED(result) || !made || !self->hwnd) engine_failed();
        self->controller = made;
        if (FAILED(made->get_CoreWebView2(&self->view)) || !self->view) engine_failed();
        self->fit_view();
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(self->view->get_Settings(&settings)) || !settings) engine_failed();
        const BOOL on = developer_mode ? TRUE : FALSE;
        if (FAILED(settings->put_AreDevToolsEnabled(on))) engine_failed();
        if (FAILED(settings->put_AreDefaultContextMenusEnabled(on))) engine_failed();
        self->ready = true;
        return S_OK;
      });
  auto* on_environment =
      new EnvironmentHandler([self, on_controller](HRESULT result, ICoreWebView2Environment* made) {
        if (FAILED(result) || !made || !self->hwnd) engine_failed();
        self->environment = made;
        if (FAILED(made->CreateCoreWebView2Controller(self->hwnd, on_controller))) engine_failed();
        return S_OK;
      });

  const HRESULT started = find_loader()(nullptr, folder.wstring().c_str(), nullptr, on_environment);
  on_environment->Release();
  if (FAILED(started)) {
    on_controller->Release();
    // The empty window stays on the screen until the process ends.
    impl.release();
    return {nullptr, OpenError::no_engine};
  }

  // Messages are processed until the engine hands over the view.
  MSG message;
  while (!self->ready) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) std::_Exit(0);  // the learner closed the window before the view was ready
    if (got < 0) engine_failed();
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  on_controller->Release();
  return {std::unique_ptr<Window>(new Window(std::move(impl))), OpenError::none};
}

void Window::set_minimum_size(Size minimum) { impl_->minimum = minimum; }

void Window::navigate(const std::string& address) {
  if (FAILED(impl_->view->Navigate(wide(address).c_str()))) engine_failed();
}

void Window::run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Dialog navigation keys go to the message's top-level window first.
    HWND top = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (top && IsDialogMessageW(top, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Window::close() {
  if (impl_->hwnd && IsWindow(impl_->hwnd)) SendMessageW(impl_->hwnd, WM_CLOSE, 0, 0);
}

bool alert(const std::string& text) {
  MessageBoxW(nullptr, wide(text).c_str(), L"岚笺", 0);
  return true;
}

// The profile folder: LOCALAPPDATA\LanJian\Profile, or the relative LanJian\Profile when
// LOCALAPPDATA is unset or empty. The variable is read as UTF-16, so a user name in any script
// keeps its characters.
std::filesystem::path profile_folder() {
  std::filesystem::path base;
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (length > 1) {
    std::wstring value(length, L'\0');
    const DWORD written = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), length);
    value.resize(written < length ? written : 0);
    base = value;
  }
  return base / L"LanJian" / L"Profile";
}

}  // namespace lanjian::window
