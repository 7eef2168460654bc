/* A stand-in for the WebView2 engine: built as WebView2Loader.dll and laid beside LanJian.exe, it
   is the loader library the program finds first. Its objects have the real interfaces' layouts
   (the C vtables of WebView2.h); the methods the host calls write one line each to the file named
   by LANJIAN_STAND_IN_LOG, every other method answers E_NOTIMPL. Once the host has navigated, the
   stand-in acts on the window as a learner and the system would (resize, shrink, maximise, move,
   activate another window and back), logging what the host did in answer, then closes it.

   LANJIAN_STAND_IN_MODE picks a failure to play instead:
     fail-now          the environment call fails at once (as when no runtime is installed)
     fail-environment  the environment's creation reports a failure later
     fail-controller   the view's creation reports a failure
     fail-settings     the view's settings cannot be changed
     hold              the stand-in acts on nothing and the window stays open */
#define COBJMACROS
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "WebView2.h"

/* Stays null when no log is named, and note then does nothing. Once open it is kept for the life
   of the process. */
static FILE* log_file;
static char mode[64];
/* Set when the host asks for the controller; the timed steps and the rectangle notes all work on
   this window. */
static HWND parent;

static void note(const char* format, ...) {
  if (!log_file) return;
  va_list args;
  va_start(args, format);
  vfprintf(log_file, format, args);
  va_end(args);
  fputc('\n', log_file);
  /* Flushed line by line, so a reader can follow the log while the program runs and loses nothing
     if it ends abruptly. */
  fflush(log_file);
}

/* The result lies in one shared buffer and holds only until the next call, so a note can take at
   most one converted string. Text that needs more than 4096 bytes with its terminator comes back
   as "?". */
static const char* utf8(const wchar_t* text) {
  static char buffer[4096];
  if (!text) return "(null)";
  if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL)) return "?";
  return buffer;
}

static void note_outer(const char* what) {
  RECT r;
  GetWindowRect(parent, &r);
  /* Position, then size: edges 100, 50, 1000, 750 are logged as 100 50 900 700. */
  note("%s %ld %ld %ld %ld", what, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

static void note_client(void) {
  RECT r;
  GetClientRect(parent, &r);
  /* A client rectangle starts at 0 0, so its right and bottom are already the width and height. */
  note("client %ld %ld %ld %ld", r.left, r.top, r.right, r.bottom);
}

/* Every method the host is not expected to call. The x64 convention lets the caller clean up, so
   one function serves every signature. */
static HRESULT STDMETHODCALLTYPE not_implemented(void) { return E_NOTIMPL; }

/* Treats a vtable as a plain array of pointers and overwrites every slot, so it has to run before
   the real methods are put in. */
static void fill(void* vtable, size_t size) {
  void** slots = (void**)vtable;
  for (size_t i = 0; i < size / sizeof(void*); ++i) slots[i] = (void*)&not_implemented;
}

/* No count is kept because the objects are static: the fixed answers never reach 0, and releasing
   one frees nothing. */
static ULONG STDMETHODCALLTYPE add_ref(void* self) {
  (void)self;
  return 2;
}
static ULONG STDMETHODCALLTYPE release(void* self) {
  (void)self;
  return 1;
}

/* The objects live as long as the process. */
static ICoreWebView2EnvironmentVtbl environment_vtable;
static ICoreWebView2ControllerVtbl controller_vtable;
static ICoreWebView2Vtbl view_vtable;
static ICoreWebView2SettingsVtbl settings_vtable;
/* The objects point at their vtables from the start, but the slots stay null until the exported
   function fills them. */
static ICoreWebView2Environment environment = {&environment_vtable};
static ICoreWebView2Controller controller = {&controller_vtable};
static ICoreWebView2 view = {&view_vtable};
static ICoreWebView2Settings settings = {&settings_vtable};

/* The host's callbacks, held from the request until the timer that answers it fires. */
static ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environment_done;
static ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controller_done;

/* Every interface id is answered with the same object, so a newer interface asked for here would
   still have only the slots of the vtable behind it. */
static HRESULT STDMETHODCALLTYPE query(void* self, REFIID id, void** out) {
  (void)id;
  *out = self;
  return S_OK;
}

/* --- The learner's and the system's actions, one per timer tick after Navigate ------------------
 */
static HWND other;
/* Number of the next action; it goes up by one on each tick. */
static int step;

/* Runs one action per tick, which leaves the host's message loop free to handle posted messages
   between actions. SetWindowPos delivers its size and move messages before it returns, so calls
   the host makes in answer to them are logged between the "step" line and the "outer" line. */
static void CALLBACK act(HWND window, UINT message, UINT_PTR timer, DWORD time) {
  (void)window, (void)message, (void)time;
  switch (step++) {
    case 0:
      note("step resize");
      SetWindowPos(parent, NULL, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      note_outer("outer");
      note_client();
      break;
    case 1:
      note("step shrink");
      /* Asks for 200 by 150; the size logged next is what the window really got, so a minimum size
         enforced by the host shows up here. */
      SetWindowPos(parent, NULL, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      note_outer("outer");
      break;
    case 2:
      note("step maximise");
      ShowWindow(parent, SW_MAXIMIZE);
      /* Read before the restore, which brings the window back to its normal state for the move
         that follows. */
      note("zoomed %d", IsZoomed(parent) ? 1 : 0);
      ShowWindow(parent, SW_RESTORE);
      break;
    case 3:
      note("step move");
      SetWindowPos(parent, NULL, 100, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      note_outer("outer");
      break;
    case 4:
      note("step deactivate");
      /* Created on the timer's own thread, since SetActiveWindow and GetActiveWindow deal only
         with windows of the calling thread's message queue. */
      other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                              200, NULL, NULL, NULL, NULL);
      SetActiveWindow(other);
      note("active-is-main %d", GetActiveWindow() == parent ? 1 : 0);
      break;
    case 5:
      note("step activate");
      SetActiveWindow(parent);
      note("active-is-main %d", GetActiveWindow() == parent ? 1 : 0);
      break;
    default:
      note("step close");
      /* The timer repeats, so it is stopped before the closing work; otherwise another tick would
         come back to this branch. */
      KillTimer(NULL, timer);
      if (other) DestroyWindow(other);
      /* Posted rather than sent, so the host handles the close from its message loop after this
         callback has returned. */
      PostMessageW(parent, WM_CLOSE, 0, 0);
      break;
  }
}

/* --- ICoreWebView2Settings ----------------------------------------------------------------------
 */
static HRESULT STDMETHODCALLTYPE put_dev_tools(ICoreWebView2Settings* self, BOOL on) {
  (void)self;
  note("devtools %d", on ? 1 : 0);
  /* Failing this one setter is enough for fail-settings; the context menu setter succeeds in every
     mode. */
  return strcmp(mode, "fail-settings") == 0 ? E_FAIL : S_OK;
}
static HRESULT STDMETHODCALLTYPE put_context_menus(ICoreWebView2Settings* self, BOOL on) {
  (void)self;
  note("context-menu %d", on ? 1 : 0);
  return S_OK;
}

/* --- ICoreWebView2 ------------------------------------------------------------------------------
 */
static HRESULT STDMETHODCALLTYPE get_settings(ICoreWebView2* self, ICoreWebView2Settings** out) {
  (void)self;
  *out = &settings;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE navigate(ICoreWebView2* self, LPCWSTR address) {
  (void)self;
  note("navigate %s", utf8(address));
  /* Navigate returns at once and the first action comes about 200 ms later, from the message loop
     of this same thread. In hold mode no timer starts, so nothing moves or closes the window. */
  if (strcmp(mode, "hold") != 0) SetTimer(NULL, 0, 200, act);
  return S_OK;
}

/* --- ICoreWebView2Controller --------------------------------------------------------------------
 */
static HRESULT STDMETHODCALLTYPE get_view(ICoreWebView2Controller* self, ICoreWebView2** out) {
  (void)self;
  *out = &view;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE put_bounds(ICoreWebView2Controller* self, RECT bounds) {
  (void)self;
  note("bounds %ld %ld %ld %ld", bounds.left, bounds.top, bounds.right, bounds.bottom);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE move_focus(ICoreWebView2Controller* self,
                                            COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  (void)self;
  note("focus %s",
       reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ? "programmatic" : "other");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE parent_moved(ICoreWebView2Controller* self) {
  (void)self;
  note("parent-moved");
  return S_OK;
}

static void CALLBACK controller_ready(HWND window, UINT message, UINT_PTR timer, DWORD time) {
  (void)window, (void)message, (void)time;
  /* Stopped before the callback is invoked: the timer repeats, and if the host ran a message loop
     inside its handler a second tick would report completion twice. */
  KillTimer(NULL, timer);
  const BOOL fail = strcmp(mode, "fail-controller") == 0;
  note("controller-ready");
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(
      controller_done, fail ? E_FAIL : S_OK, fail ? NULL : &controller);
}

/* The program's icon group 1: each image's size, bit depth and whether it is stored as PNG. */
#pragma pack(push, 2)
typedef struct {
  /* Packed to two bytes, an entry takes 4 + 4 + 4 + 2 = 14 bytes, as in the resource. Natural
     alignment would pad it to 16 and misread every entry after the first. */
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
} GroupEntry;
#pragma pack(pop)
static void note_icon_group(void) {
  /* The running program's module, not this library's, because the icons belong to the executable. */
  HMODULE program = GetModuleHandleW(NULL);
  HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), (LPCWSTR)RT_GROUP_ICON);
  const BYTE* group = found ? (const BYTE*)LockResource(LoadResource(program, found)) : NULL;
  if (!group) {
    note("icon-group none");
    return;
  }
  char line[512] = "icon-group";
  /* The group starts with three 16-bit words, the last of which is the count. Entries follow at
     byte 6, so the second one lies at 6 + 14 = 20. */
  const WORD count = *(const WORD*)(group + 4);
  for (WORD i = 0; i < count; ++i) {
    const GroupEntry* entry = (const GroupEntry*)(group + 6 + i * sizeof(GroupEntry));
    /* The entry only describes the image; the pixels are a separate icon resource found by its id. */
    HRSRC image = FindResourceW(program, MAKEINTRESOURCEW(entry->id), (LPCWSTR)RT_ICON);
    const BYTE* data = image ? (const BYTE*)LockResource(LoadResource(program, image)) : NULL;
    const int png = data && memcmp(data, "\x89PNG", 4) == 0;
    char one[64];
    /* A byte cannot hold 256, so the format stores that width as 0. A 32-bit PNG entry of width 0
       gives " 256/32/png". */
    snprintf(one, sizeof one, " %d/%d%s", entry->width ? entry->width : 256, entry->bits,
             png ? "/png" : "");
    /* Appends only what still fits, keeping one byte for the terminator; a very long list is cut
       short. */
    strncat(line, one, sizeof line - strlen(line) - 1);
  }
  note("%s", line);
}

/* --- ICoreWebView2Environment -------------------------------------------------------------------
 */
static HRESULT STDMETHODCALLTYPE
create_controller(ICoreWebView2Environment* self, HWND window,
                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  (void)self;
  /* Everything noted below is the window's state at the moment the host asks for the view, before
     any bounds or navigation. */
  parent = window;
  wchar_t title[64] = L"";
  GetWindowTextW(window, title, 64);
  note("create-controller");
  note("title %s", utf8(title));
  /* The style is a combination of several bits, so the masked value is compared with the whole
     set; a nonzero test would pass with just one of them. */
  note("style overlapped-window %d",
       (GetWindowLongW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW);
  note("visible %d", IsWindowVisible(window) ? 1 : 0);
  note("screen %d %d", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  note_outer("outer");
  HICON big = (HICON)GetClassLongPtrW(window, GCLP_HICON);
  HICON small = (HICON)GetClassLongPtrW(window, GCLP_HICONSM);
  ICONINFO info;
  BITMAP bitmap = {0};
  /* GetIconInfo hands over new bitmaps that the caller must delete. A monochrome icon has no
     colour bitmap, hence the fall back to the mask; without any icon the logged size stays 0 0. */
  if (big && GetIconInfo(big, &info)) {
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
  note("icon %ld %ld default %d %d same-small %d", bitmap.bmWidth, bitmap.bmHeight,
       GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), big && big == small);
  note_icon_group();
  controller_done = done;
  /* The callback is used after this call has returned, when the host may already have dropped its
     own reference, so one is taken here. */
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_AddRef(done);
  SetTimer(NULL, 0, 50, controller_ready);
  return S_OK;
}

static void CALLBACK environment_ready(HWND window, UINT message, UINT_PTR timer, DWORD time) {
  (void)window, (void)message, (void)time;
  KillTimer(NULL, timer);
  const BOOL fail = strcmp(mode, "fail-environment") == 0;
  note("environment-ready");
  /* On success this hands over the environment, through which the host can ask for the controller;
     on failure it gets E_FAIL and no object. */
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(
      environment_done, fail ? E_FAIL : S_OK, fail ? NULL : &environment);
}

/* The entry point the host's loader looks for. It opens the log and reads the mode first, because
   the notes and every later callback depend on them, then builds the vtables, records how it was
   called and answers through a timer. */
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  wchar_t path[MAX_PATH];
  /* Opened once and for appending, so several runs can share a log; binary mode keeps line ends as
     a single newline character. */
  if (!log_file && GetEnvironmentVariableW(L"LANJIAN_STAND_IN_LOG", path, MAX_PATH))
    log_file = _wfopen(path, L"ab");
  /* Without the variable the mode matches none of the names compared with it, so every step
     succeeds and the whole sequence runs. */
  if (!GetEnvironmentVariableA("LANJIAN_STAND_IN_MODE", mode, sizeof mode)) mode[0] = 0;

  fill(&environment_vtable, sizeof environment_vtable);
  environment_vtable.QueryInterface = (void*)query;
  environment_vtable.AddRef = (void*)add_ref;
  environment_vtable.Release = (void*)release;
  /* Assigned without a cast, unlike the three shared methods above, so the compiler checks the
     signature against the header. */
  environment_vtable.CreateCoreWebView2Controller = create_controller;
  fill(&controller_vtable, sizeof controller_vtable);
  controller_vtable.QueryInterface = (void*)query;
  controller_vtable.AddRef = (void*)add_ref;
  controller_vtable.Release = (void*)release;
  controller_vtable.get_CoreWebView2 = get_view;
  controller_vtable.put_Bounds = put_bounds;
  controller_vtable.MoveFocus = move_focus;
  controller_vtable.NotifyParentWindowPositionChanged = parent_moved;
  fill(&view_vtable, sizeof view_vtable);
  view_vtable.QueryInterface = (void*)query;
  view_vtable.AddRef = (void*)add_ref;
  view_vtable.Release = (void*)release;
  view_vtable.get_Settings = get_settings;
  view_vtable.Navigate = navigate;
  fill(&settings_vtable, sizeof settings_vtable);
  settings_vtable.QueryInterface = (void*)query;
  settings_vtable.AddRef = (void*)add_ref;
  settings_vtable.Release = (void*)release;
  settings_vtable.put_AreDevToolsEnabled = put_dev_tools;
  settings_vtable.put_AreDefaultContextMenusEnabled = put_context_menus;

  /* Each string has its own note because utf8 reuses its buffer. */
  note("environment browser-folder %s", browser_folder ? utf8(browser_folder) : "(none)");
  note("user-data %s", utf8(user_data_folder));
  note("options %s", options ? "some" : "(none)");
  note("dpi-aware %d", IsProcessDPIAware() ? 1 : 0);
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  /* Fails when COM is not initialised on this thread, which is logged as "other" just like a
     different apartment. */
  note("apartment %s", SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MAINSTA
                           ? "main-sta"
                           : "other");
  /* Comes after the notes, so the log still shows how the call was made; the callback is neither
     kept nor invoked. */
  if (strcmp(mode, "fail-now") == 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  environment_done = done;
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_AddRef(done);
  SetTimer(NULL, 0, 50, environment_ready);
  return S_OK;
}
