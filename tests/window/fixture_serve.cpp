// A stand-in for the loopback server, linked into the test program lanjian-window-fixture with the
// real main and window: it binds the same fixed port, hands out a start address of the same shape
// and serves one probe page, so the window tests do not depend on the page or the word data.
//
// The probe page reports what it found in local storage, whether audio may play without a
// gesture and its own path (the access prefix) to "report", which appends the query to the file
// named by LANJIAN_FIXTURE_REPORT.
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "server/limits.hpp"
#include "server/serve.hpp"

namespace lanjian::server {

namespace {

constexpr char kProbePage[] = R"html(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>probe page</title>
<style>
body { margin: 0; font: 28px sans-serif; background: linear-gradient(135deg, #c7ecc2, #4a9b49 60%, #1d3557); }
h1 { margin: 40px; color: #fff; }
p { margin: 40px; color: #e63946; background: #f1faee; padding: 20px; }
</style></head>
<body><h1>岚笺 window probe</h1><p>本地存储与自动播放</p>
<script>
var seen = localStorage.getItem('windowProbe');
if (seen === null) localStorage.setItem('windowProbe', 'kept-' + Math.random().toString(16).slice(2));
// A short silent WAV: whether play() is refused without a user gesture.
function silentWav() {
  var samples = 800, bytes = new DataView(new ArrayBuffer(44 + samples * 2));
  function text(at, s) { for (var i = 0; i < s.length; i++) bytes.setUint8(at + i, s.charCodeAt(i)); }
  text(0, 'RIFF'); bytes.setUint32(4, 36 + samples * 2, true); text(8, 'WAVEfmt ');
  bytes.setUint32(16, 16, true); bytes.setUint16(20, 1, true); bytes.setUint16(22, 1, true);
  bytes.setUint32(24, 8000, true); bytes.setUint32(28, 16000, true); bytes.setUint16(32, 2, true);
  bytes.setUint16(34, 16, true); text(36, 'data'); bytes.setUint32(40, samples * 2, true);
  return URL.createObjectURL(new Blob([bytes.buffer], { type: 'audio/wav' }));
}
function report(play) {
  fetch('report?seen=' + encodeURIComponent(seen === null ? 'none' : seen) +
        '&kept=' + encodeURIComponent(localStorage.getItem('windowProbe')) + '&play=' + play +
        '&at=' + encodeURIComponent(location.pathname));
}
new Audio(silentWav()).play().then(function () { report('played'); },
                                   function (e) { report(e.name); });
</script></body></html>
)html";

// With LANJIAN_FIXTURE_PAGE=files: a page that hands a file over as the page's backup does (a
// blob link with a download name, on the key "d"), and a file field over the whole window that
// reports the name and text of the file chosen in it.
constexpr char kFilesPage[] = R"html(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>files probe</title>
<style>
body { margin: 0; font: 28px sans-serif; background: #1d3557; color: #fff; }
input { position: fixed; inset: 0; width: 100%; height: 100%; opacity: 0.01; cursor: pointer; }
</style></head>
<body><h1>岚笺 files probe</h1>
<input type="file" id="file" accept=".json,application/json">
<script>
var text = JSON.stringify({ days: { '2026-12-31': ['0-1'] }, note: '备份, "quoted"' });
function report(query) { fetch('report?' + query); }
function download() {
  var url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  var link = document.createElement('a');
  link.href = url;
  link.download = 'lanjian-study-2026-12-31.json';
  document.body.append(link);
  link.click();
  link.remove();
}
window.addEventListener('keydown', function (e) { if (e.key === 'd') download(); });
document.getElementById('file').addEventListener('change', function (e) {
  var file = e.target.files[0];
  if (!file) return;
  file.text().then(function (chosen) {
    report('name=' + encodeURIComponent(file.name) + '&same=' + (chosen === text));
  });
});
report('ready=1');
</script></body></html>
)html";

std::string g_prefix;  // "/" + 40 hex digits + "/"

void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  const std::string requested = path;
  if (requested == g_prefix) {
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    const char* which = std::getenv("LANJIAN_FIXTURE_PAGE");
    const bool files = which && std::string(which) == "files";
    // Under the page's own policy, which allows neither blob: fetches nor form actions.
    if (files) {
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  std::string(kContentSecurityPolicy).c_str());
    }
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                     files ? kFilesPage : kProbePage,
                                     files ? sizeof kFilesPage - 1 : sizeof kProbePage - 1);
    return;
  }
  if (requested == g_prefix + "report") {
    GUri* uri = soup_server_message_get_uri(message);
    const char* query = g_uri_get_query(uri);
    if (const char* file = std::getenv("LANJIAN_FIXTURE_REPORT")) {
      if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s\n", query ? query : "");
        std::fclose(out);
      }
    }
    soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
}

}  // namespace

ServeResult serve(const ServeOptions& options) {
  // Lives until the process ends, as the real server does; requests are answered on the main
  // loop, which the window runs.
  SoupServer* server = soup_server_new(nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, options.port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    g_clear_error(&error);
    g_object_unref(server);
    return {"", std::make_error_code(std::errc::address_in_use)};
  }
  g_prefix = "/";
  for (int i = 0; i < 40; ++i) g_prefix += "0123456789abcdef"[g_random_int_range(0, 16)];
  g_prefix += "/";
  soup_server_add_handler(server, nullptr, handle, nullptr, nullptr);
  GSList* uris = soup_server_get_uris(server);
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : options.port;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return {"http://127.0.0.1:" + std::to_string(port) + g_prefix, {}};
}

}  // namespace lanjian::server
