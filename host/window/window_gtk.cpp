// The main window on GTK 3 with a WebKitGTK 4.1 view.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "os/os.hpp"
#include "window/icon_images.hpp"
#include "window/placement.hpp"
#include "window/window.hpp"

namespace lanjian::window {

const char kEngineMissing[] = "请安装 WebKitGTK 运行库后重试。";

namespace {

// The caption of the dialog that saves a file the page hands over.
constexpr char kSaveTitle[] = "保存文件";

// The engine's web process; without it no page can be shown even though the library loaded.
constexpr char kWebProcess[] = LANJIAN_WEBKIT_EXEC_DIR "/WebKitWebProcess";

// GTK is initialised once, by whichever of alert() and Window::open() comes first. Command-line
// arguments are never handed to GTK: the program takes none.
bool toolkit_ready() {
  static const bool ready = [] {
    // The window's class, which the desktop matches to the menu entry (StartupWMClass).
    g_set_prgname("lanjian");
    // On Wayland a client cannot place its own window, so the window could not be centred: run
    // on XWayland where it exists, and on Wayland itself otherwise.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // Both parts of the window's class the same, for desktops that match either part to the
    // menu entry; GTK would capitalise the second, and only once it is initialised.
    gdk_set_program_class("lanjian");
    return true;
  }();
  return ready;
}

// The primary monitor's geometry in GTK's logical pixels and its scale (device pixels per
// logical pixel); the first monitor when none is marked primary.
struct Monitor {
  GdkRectangle area{0, 0, 0, 0};
  int scale = 1;
};

Monitor primary_monitor() {
  Monitor result;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return result;
  gdk_monitor_get_geometry(monitor, &result.area);
  result.scale = gdk_monitor_get_scale_factor(monitor);
  if (result.scale < 1) result.scale = 1;
  return result;
}

GList* icon_list() {
  GList* icons = nullptr;
  for (std::size_t i = 0; i < detail::kIconImageCount; ++i) {
    const auto& image = detail::kIconImages[i];
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    bool ok = gdk_pixbuf_loader_write(loader, image.begin,
                                      static_cast<gsize>(image.end - image.begin), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) icons = g_list_append(icons, g_object_ref(pixbuf));
  }
  return icons;
}

}  // namespace

struct Window::Impl {
  GtkWidget* window = nullptr;  // the top-level window; null once destroyed
  GtkWidget* view = nullptr;    // the web view, owned by the window
  int scale = 1;                // device pixels per logical pixel on the primary monitor
  Size outer;                   // the requested initial outer size, device pixels
  Size minimum;                 // the minimum outer size, device pixels; zero until set
  Size frame;                   // width and height the window manager's frame adds, logical
  bool frame_known = false;     // the frame has been measured and the size corrected for it
  bool running = false;         // run() is inside the main loop

  ~Impl() {
    if (window) gtk_widget_destroy(window);
  }

  int logical(int device) const { return device / scale; }

  void apply_minimum() {
    if (!window || minimum.width <= 0) return;
    GdkGeometry hints{};
    hints.min_width = std::max(1, logical(minimum.width) - frame.width);
    hints.min_height = std::max(1, logical(minimum.height) - frame.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // GTK sizes the client area, while the window's sizes are outer sizes. Once a window manager
  // has framed the window, the frame is measured and taken off the client size, once.
  void measure_frame() {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (frame_known || !gdk_window) return;
    GdkRectangle extents;
    gdk_window_get_frame_extents(gdk_window, &extents);
    const int client_width = gdk_window_get_width(gdk_window);
    const int client_height = gdk_window_get_height(gdk_window);
    const Size measured{extents.width - client_width, extents.height - client_height};
    if (measured.width <= 0 && measured.height <= 0) return;
    frame = measured;
    frame_known = true;
    gtk_window_resize(GTK_WINDOW(window), std::max(1, logical(outer.width) - frame.width),
                      std::max(1, logical(outer.height) - frame.height));
    apply_minimum();
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->measure_frame();
    return FALSE;
  }

  static void on_active(GObject*, GParamSpec*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->window && impl->view && gtk_window_is_active(GTK_WINDOW(impl->window))) {
      gtk_widget_grab_focus(impl->view);
    }
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->window = nullptr;
    impl->view = nullptr;
    if (impl->running) gtk_main_quit();
  }

  // The default menu offers reload, inspect and the like; the page has none of its own.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  // Without its web process the view is dead; the program cannot go on without a page.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer) {
    _exit(1);
  }

  // A file the page hands over (a backup, an export) goes where the learner chooses in a save
  // dialog, which opens in the downloads folder with the page's name for the file. The file
  // choice for the page's file fields is the engine's own dialog.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  }

  // Answered later, from the dialog's response; the transfer waits until then.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name,
                                        gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    GtkWindow* parent = impl->window ? GTK_WINDOW(impl->window) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        kSaveTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(files, downloads ? downloads : g_get_home_dir());
    gtk_file_chooser_set_current_name(files, suggested_name);
    g_object_set_data_full(G_OBJECT(chooser), "download", g_object_ref(download), g_object_unref);
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_chosen), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
  }

  static void on_save_chosen(GtkNativeDialog* chooser, gint response, gpointer) {
    auto* download = WEBKIT_DOWNLOAD(g_object_get_data(G_OBJECT(chooser), "download"));
    g_autofree char* uri = response == GTK_RESPONSE_ACCEPT
                               ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser))
                               : nullptr;
    if (uri) {
      // The dialog has asked before replacing a file.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(chooser);
  }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

OpenResult Window::open(const WindowOptions& options) {
  if (!toolkit_ready()) return {nullptr, OpenError::no_display};

  auto impl = std::make_unique<Impl>();
  const Monitor monitor = primary_monitor();
  impl->scale = monitor.scale;
  impl->outer = options.size;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), impl->logical(options.size.width),
                              impl->logical(options.size.height));
  if (GList* icons = icon_list()) {
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  if (options.centred) {
    const Point origin = centred_origin(
        {monitor.area.width * monitor.scale, monitor.area.height * monitor.scale}, options.size);
    gtk_window_move(GTK_WINDOW(window), monitor.area.x + origin.x / monitor.scale,
                    monitor.area.y + origin.y / monitor.scale);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), impl.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(Impl::on_configure), impl.get());
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));

  // The view needs its web process; the library alone is not a working engine.
  // When opening fails the empty window stays on the screen, under the message, until the
  // process ends.
  if (!g_file_test(kWebProcess, G_FILE_TEST_IS_EXECUTABLE)) {
    (void)impl.release();
    return {nullptr, OpenError::no_engine};
  }

  // The engine's helper processes inherit every descriptor that is not close-on-exec. The
  // server's listener is among them: a helper outliving the program would keep the port bound,
  // and the next start would report the program as already open.
  os::close_on_exec_all();
  // The engine's helper processes resolve the folder, so a relative one is fixed here.
  std::error_code no_cwd;
  std::filesystem::path absolute = std::filesystem::absolute(options.user_data_folder, no_cwd);
  const std::string folder = (no_cwd ? options.user_data_folder : absolute).string();
  // The page's local storage holds the learner's session token, and the engine's own records
  // name the page's address with its access prefix: the folder and everything the engine writes
  // there (its helper processes inherit the mask) are the user's alone, also what an earlier
  // start left readable.
  os::make_private(folder);
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr);
  g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);
  // Nothing of the page is kept in a cache: the server answers from memory, and a disk cache
  // would hold the page's addresses, prefix included.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context, "download-started", G_CALLBACK(Impl::on_download_started), impl.get());
  g_autoptr(WebKitSettings) settings =
      webkit_settings_new_with_settings("enable-developer-extras", options.developer_mode, nullptr);
  // Pronunciation plays on a key press or after an answer arrives, not only on a click.
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                              "website-policies", policies, nullptr));
  if (!view) {
    (void)impl.release();
    return {nullptr, OpenError::no_engine};
  }
  impl->view = view;
  if (!options.developer_mode) {
    g_signal_connect(view, "context-menu", G_CALLBACK(Impl::on_context_menu), nullptr);
  }
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  if (options.auto_focus) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(Impl::on_active), impl.get());
  }
  gtk_widget_grab_focus(view);

  while (impl->window && !gtk_widget_get_realized(view)) gtk_main_iteration();
  if (!impl->window) return {nullptr, OpenError::no_engine};
  return {std::unique_ptr<Window>(new Window(std::move(impl))), OpenError::none};
}

void Window::set_minimum_size(Size minimum) {
  impl_->minimum = minimum;
  impl_->apply_minimum();
}

void Window::navigate(const std::string& address) {
  if (impl_->view) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(impl_->view), address.c_str());
}

void Window::run() {
  if (!impl_->window) return;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

void Window::close() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

bool alert(const std::string& text) {
  if (!toolkit_ready()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), kTitle);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace lanjian::window
