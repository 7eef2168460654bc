#!/usr/bin/env bash
# The Windows zip as a learner meets it, under xvfb-run: unpacked into a folder of its own in a
# clean wine prefix, LanJian.exe starts with no other file beside it, serves the page (chromium
# draws the study page from the start address), and, wine having no WebView2 runtime, shows the
# empty window and the engine-missing message over it; after OK it ends with status 0.
# Usage: wine_zip_test.sh ZIP SOURCE-DIR
set -uo pipefail
zip=$1 source_dir=$2

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all,trace+msgbox
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  wineserver -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $work/err ]] && grep -v XGetInputFocus "$work/err" | tail -n 20 >&2; exit 1; }
LIMIT=90

# A clean prefix, begun under this display.
wineboot -i >/dev/null 2>&1
wineserver -w

# Unpacked where a learner might: a folder with a space and Chinese characters in its name.
folder="$work/drive/下载 文件/LanJian"
mkdir -p "$folder"
unzip -q "$zip" -d "$folder" || fail "unzip"
[[ $(cd "$folder" && ls | tr '\n' ' ') == "LanJian.exe notices " ]] ||
  fail "the zip holds $(cd "$folder" && ls | tr '\n' ' ')"
[[ -f $folder/notices/NOTICES.txt && -f $folder/notices/program/WebView2-LICENSE.txt &&
   -f $folder/notices/program/OpenSSL-LICENSE.txt ]] || fail "the notices are incomplete"

python3 "$source_dir/tests/window/port_free.py" || fail "port 49732 is held by another program; close it and run again"
(cd "$folder" && exec wine LanJian.exe >"$work/out" 2>"$work/err") &
pid=$!

box_shown() {
  python3 - "$work/err" <<'PY'
import re, sys
want = "请安装 Microsoft Edge WebView2 运行时后重试。"
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"', line)
    if m and re.sub(r"\\([0-9a-f]{4})", lambda g: chr(int(g.group(1), 16)), m.group(1)) == want:
        sys.exit(0)
sys.exit(1)
PY
}
for _ in $(seq $((LIMIT * 5))); do box_shown && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
box_shown || fail "no engine-missing message"
windows=$(xdotool search --all --onlyvisible --name '^岚笺$' 2>/dev/null)
(( $(grep -c . <<<"$windows") == 2 )) || fail "expected the window and the box, found: $windows"

# The server is up while the box shows: the page loads from the start address.
address=$(python3 "$source_dir/tests/window/start_address.py" "$pid") || fail "no start address in the program's memory"
drawn=$(cd "$source_dir" && node tests/window/zip_page.js "$address") || fail "the page did not load from $address"
[[ $drawn == *'"title":"岚笺"'* ]] || fail "page: $drawn"
echo "page: $drawn"

for id in $windows; do
  (( $(xwininfo -id "$id" | sed -n 's/^ *Width: *//p') < 600 )) && xdotool key --window "$id" Return
done
for _ in $(seq $((LIMIT * 5))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after OK"
wait "$pid"
status=$?
pid=
(( status == 0 )) || fail "status $status"
echo "PASS: zip"
