#!/usr/bin/env bash
# One test of LanJian.exe's window under wine, run under xvfb-run (a bare X server: wine draws the
# frame itself, so the window's outer rectangle is the one the program asked for).
# Usage: wine_window_test.sh CASE LANJIAN.EXE STAND-IN.DLL MICROSOFT-LOADER.DLL GUI-PREFIX
#
# Wine's null display: a prefix whose wine session began in a process without a display gives
# every later process of that session a display that shows nothing, where MessageBoxW returns at
# once. So these tests use a prefix of their own, end its session before and after, and assert
# that each window and message box was really shown (xdotool finds it; wine's msgbox trace holds
# its text).
set -uo pipefail
case_name=$1 exe=$2 stand_in=$3 microsoft_loader=$4 prefix=$5

work=$(mktemp -d)
export WINEPREFIX=$prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all,trace+msgbox
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wineserver -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log "$work"/err.*; do [[ -f $f ]] && { echo "--- $f" >&2; grep -v XGetInputFocus "$f" | tail -n 40 >&2; }; done; exit 1; }
LIMIT=90  # seconds to wait for anything to appear before giving up

# The GUI prefix, made once under a display (wineboot), under a lock.
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f $prefix/.lanjian-ready ]]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.lanjian-ready"
  fi
) 9>"$prefix.lock"
wineserver -k 2>/dev/null

# A folder of its own for the program: the loader library beside it is the one it finds.
install_app() {  # install_app DIR [LOADER.DLL]
  mkdir -p "$1"
  ln "$exe" "$1/LanJian.exe" 2>/dev/null || cp "$exe" "$1/LanJian.exe"
  [[ -n ${2:-} ]] && cp "$2" "$1/WebView2Loader.dll"
}

start() {  # start TAG DIR [VAR=VALUE...]: runs DIR/LanJian.exe in the background; sets $pid
  local tag=$1 dir=$2
  shift 2
  (cd "$dir" && exec env "$@" wine LanJian.exe >"$work/out.$tag" 2>"$work/err.$tag") &
  pid=$!
  pids+=("$pid")
}
# start_with_local TAG DIR VALUE [VAR=VALUE...]: the same with LOCALAPPDATA set to VALUE (empty:
# unset) in the Windows environment. Wine sets LOCALAPPDATA itself over the Unix one, so the
# program is started by cmd, which hands on the program's exit status.
start_with_local() {
  local tag=$1 dir=$2 value=$3
  shift 3
  (cd "$dir" && exec env "$@" wine cmd /c "set LOCALAPPDATA=$value&& LanJian.exe" \
     >"$work/out.$tag" 2>"$work/err.$tag") &
  pid=$!
  pids+=("$pid")
}

wait_end() {  # wait_end PID: sets $status to its exit status
  for _ in $(seq $((LIMIT * 5))); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; status=$?; return; fi
    sleep 0.2
  done
  fail "process $1 did not end"
}

# The visible windows titled 岚笺, one id a line.
windows() { xdotool search --all --onlyvisible --name '^岚笺$' 2>/dev/null; }
wait_windows() {  # wait_windows N: until N windows titled 岚笺 show
  for _ in $(seq $((LIMIT * 5))); do
    (( $(windows | grep -c .) >= $1 )) && return
    sleep 0.2
  done
  fail "expected $1 windows titled 岚笺, found $(windows | grep -c .)"
}
width() { xwininfo -id "$1" | sed -n 's/^ *Width: *//p'; }

# The texts of the message boxes that wine showed, from its msgbox trace, one a line.
box_texts() {
  python3 - "$1" <<'PY'
import re, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"', line)
    if m:
        print(re.sub(r"\\([0-9a-f]{4})", lambda g: chr(int(g.group(1), 16)), m.group(1)))
PY
}
wait_box() {  # wait_box TAG TEXT: until a box with TEXT shows, then presses its OK button
  local tag=$1 text=$2 id
  for _ in $(seq $((LIMIT * 5))); do
    if box_texts "$work/err.$tag" | grep -qxF "$text"; then
      # The box is the small window titled 岚笺.
      for id in $(windows); do
        (( $(width "$id") < 600 )) && { sleep 0.5; xdotool key --window "$id" Return; return; }
      done
    fi
    sleep 0.2
  done
  fail "no message box '$text' (shown: $(box_texts "$work/err.$tag" | tr '\n' '|'))"
}

expect_lines() {  # expect_lines FILE LINE...: each LINE is a whole line of FILE, in this order
  local file=$1 at=0 n
  shift
  for line in "$@"; do
    n=$(tail -n +$((at + 1)) "$file" | grep -nxF -m1 -- "$line" | cut -d: -f1)
    [[ -n $n ]] || fail "no line '$line' after line $at of $(basename "$file")"
    at=$((at + n))
  done
}

engine_missing='请安装 Microsoft Edge WebView2 运行时后重试。'
port_taken='岚笺已打开或本机端口 49732 已被占用。'
read -r sw sh < <(xdotool getdisplaygeometry)
# Another program or another test's outgoing connection on the fixed port would turn a start into
# the port message.
python3 "$(dirname "$0")/port_free.py" || fail "port 49732 is held by another program; close it and run again"

case $case_name in
stand-in)
  # The host's calls into the engine, and its answers to what the learner and the system do.
  install_app "$work/app" "$stand_in"
  if [[ $sw == 1920 ]]; then
    # A user name outside the ANSI code page: the folder keeps its characters.
    start_with_local 1 "$work/app" 'C:\users\学习者\AppData\Local' LANJIAN_STAND_IN_LOG="$work/engine.log"
    folder='C:\users\学习者\AppData\Local\LanJian\Profile'
    origin='420 160'
  else
    # No LOCALAPPDATA: the relative folder under the working directory.
    start_with_local 1 "$work/app" '' LANJIAN_STAND_IN_LOG="$work/engine.log"
    folder="$(cd "$work/app" && winepath -w . 2>/dev/null | sed 's/\\\.$//; s/\\$//')\\LanJian\\Profile"
    origin='-28 4'
  fi
  wait_end "$pid"
  (( status == 0 )) || fail "status $status after the window was closed"
  log=$work/engine.log
  [[ -f $log ]] || fail "the stand-in engine was not loaded"
  grep -q MSGBOX_OnInit "$work/err.1" && fail "a message box was shown: $(box_texts "$work/err.1")"
  expect_lines "$log" \
    "environment browser-folder (none)" "user-data $folder" "options (none)" \
    "dpi-aware 1" "apartment main-sta" \
    "create-controller" "title 岚笺" "style overlapped-window 1" "visible 1" "screen $sw $sh" \
    "outer $origin 1080 760"
  expect_lines "$log" \
    "icon-group 16/32/png 24/32/png 32/32/png 48/32/png 64/32/png 128/32/png 256/32/png"
  icon=$(grep '^icon ' "$log")
  [[ $icon =~ ^icon\ ([0-9]+)\ ([0-9]+)\ default\ ([0-9]+)\ ([0-9]+)\ same-small\ 1$ ]] ||
    fail "window icon: '$icon'"
  [[ ${BASH_REMATCH[1]} == "${BASH_REMATCH[3]}" && ${BASH_REMATCH[2]} == "${BASH_REMATCH[4]}" ]] ||
    fail "the icon is not at the system's default size: '$icon'"
  # Ready: the view fills the client area, developer tools and the context menu are off, and the
  # view goes to the start address the server drew.
  client=$(grep -m1 '^bounds ' "$log")
  [[ $client =~ ^bounds\ 0\ 0\ ([0-9]+)\ ([0-9]+)$ ]] && (( BASH_REMATCH[1] < 1080 && BASH_REMATCH[1] > 1000 )) ||
    fail "first bounds '$client' are not the client area of a 1080 x 760 window"
  expect_lines "$log" "controller-ready" "$client" "devtools 0" "context-menu 0"
  grep -Eqx 'navigate http://127\.0\.0\.1:49732/[0-9a-f]{40}/' "$log" || fail "navigate: $(grep navigate "$log")"
  # Resize: the view's bounds follow the new client area.
  resized=$(sed -n '/^step resize$/,/^step shrink$/p' "$log")
  grep -qx 'outer .* 900 700' <<<"$resized" || fail "resize: $resized"
  client_after=$(sed -n 's/^client 0 0 \([0-9]*\) \([0-9]*\)$/bounds 0 0 \1 \2/p' <<<"$resized")
  [[ -n $client_after ]] && grep -qxF "$client_after" <<<"$resized" || fail "bounds after resize: $resized"
  # Shrink: never below 440 x 560; maximise works; a move is told to the view.
  expect_lines "$log" "step shrink" "step maximise" "zoomed 1" "step move" "parent-moved"
  grep -qx 'outer .* 440 560' < <(sed -n '/^step shrink$/,/^step maximise$/p' "$log") ||
    fail "shrink: $(sed -n '/^step shrink$/,/^step maximise$/p' "$log")"
  grep -qx 'outer 100 50 .*' < <(sed -n '/^step move$/,/^step deactivate$/p' "$log") || fail "move"
  # Activation moves the keyboard focus into the view.
  expect_lines "$log" "step deactivate" "active-is-main 0" "step activate" "focus programmatic" \
    "active-is-main 1" "step close"
  ;;
late-failure)
  # The engine fails once opening has begun: nothing is shown, status 1.
  install_app "$work/app" "$stand_in"
  n=0
  for row in "fail-environment environment-ready" "fail-controller controller-ready" \
             "fail-settings devtools 0"; do
    mode=${row%% *} reached=${row#* }
    n=$((n + 1))
    start "$n" "$work/app" LANJIAN_STAND_IN_LOG="$work/$mode.log" LANJIAN_STAND_IN_MODE="$mode"
    wait_end "$pid"
    (( status == 1 )) || fail "$mode: status $status"
    grep -qxF "$reached" "$work/$mode.log" || fail "$mode: the failure was not reached"
    grep -q navigate "$work/$mode.log" && fail "$mode: navigated after the failure"
    grep -q MSGBOX_OnInit "$work/err.$n" && fail "$mode: a message box was shown"
  done
  ;;
no-runtime)
  # The real loaders, the linked one and Microsoft's library, find no WebView2 runtime under wine:
  # the empty window and over it the message, then status 0.
  n=0
  for loader in "" "$microsoft_loader"; do
    n=$((n + 1))
    install_app "$work/app$n" "$loader"
    start "$n" "$work/app$n"
    wait_windows 2
    wait_box "$n" "$engine_missing"
    wait_end "$pid"
    (( status == 0 )) || fail "loader ${loader:-linked}: status $status"
    (( $(box_texts "$work/err.$n" | grep -c .) == 1 )) || fail "boxes: $(box_texts "$work/err.$n")"
  done
  ;;
second-start)
  # A second copy cannot bind the port: the message, status 0, no window; the first stays.
  install_app "$work/app" "$stand_in"
  start 1 "$work/app" LANJIAN_STAND_IN_LOG="$work/engine.log" LANJIAN_STAND_IN_MODE=hold
  first=$pid
  for _ in $(seq $((LIMIT * 5))); do grep -q '^navigate ' "$work/engine.log" 2>/dev/null && break; sleep 0.2; done
  grep -q '^navigate ' "$work/engine.log" || fail "the first copy did not navigate"
  wait_windows 1
  main=$(windows)
  start 2 "$work/app" LANJIAN_STAND_IN_LOG="$work/second.log"
  wait_box 2 "$port_taken"
  wait_end "$pid"
  (( status == 0 )) || fail "second start: status $status"
  [[ -f $work/second.log ]] && fail "the second copy started the engine"
  kill -0 "$first" 2>/dev/null || fail "the first copy ended"
  [[ $(windows) == "$main" ]] || fail "windows after the second start: $(windows | tr '\n' ' ') (first: $main)"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
