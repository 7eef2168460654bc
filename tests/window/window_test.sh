#!/usr/bin/env bash
# One window test, run under xvfb-run. The X server is bare unless the case starts a window
# manager itself ("framed"): without one there is no frame and the outer size is the client size.
# Usage: window_test.sh CASE PROGRAM CLOSE-WINDOW-TOOL
set -uo pipefail
case_name=$1 app=$2 close_window=$3

# The program binds the fixed port 127.0.0.1:49732, inside the kernel's range for outgoing
# connections: a connection of another test that got that local port turns a start into the port
# message. Where the machine allows it (root, network namespaces), each case runs in a network
# namespace of its own with nothing but its loopback; the X server is reached by its socket file.
if [[ -z ${LANJIAN_OWN_NETNS:-} ]] && (( EUID == 0 )) && unshare -n true 2>/dev/null; then
  LANJIAN_OWN_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
fi

work=$(mktemp -d)
export LOCALAPPDATA="$work/local"      # a fresh profile folder for every test
export LANJIAN_FIXTURE_REPORT="$work/report"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
LIMIT=60  # seconds to wait for anything to appear before giving up

start() {  # start the program in the background; sets $pid
  "$app" >"$work/out.$1" 2>"$work/err.$1" &
  pid=$!
  pids+=("$pid")
}

# The visible window titled 岚笺 of process $1; waits for it.
window_of() {
  local id
  for _ in $(seq $((LIMIT * 5))); do
    kill -0 "$1" 2>/dev/null || fail "process $1 ended before showing a window: $(cat "$work"/err.* 2>/dev/null)"
    id=$(xdotool search --all --onlyvisible --pid "$1" --name '^岚笺$' 2>/dev/null | head -n1)
    [[ -n $id ]] && { echo "$id"; return; }
    sleep 0.2
  done
  fail "no window titled 岚笺 from process $1"
}

info() { xwininfo -id "$1" | sed -n "s/^ *$2: *//p"; }  # one field of xwininfo

# Waits for process $1 to end and sets $status to its exit status. Not in a subshell: only the
# shell that started the process can collect its status.
wait_end() {
  for _ in $(seq $((LIMIT * 5))); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; status=$?; return; fi
    sleep 0.2
  done
  fail "process $1 did not end"
}

# Waits until the probe page has reported $1 times; prints the last report.
report_line() {
  for _ in $(seq $((LIMIT * 5))); do
    if [[ -f $work/report ]] && (( $(wc -l <"$work/report") >= $1 )); then tail -n1 "$work/report"; return; fi
    sleep 0.2
  done
  fail "the probe page did not report; the program said: $(cat "$work"/err.* 2>/dev/null)" \
    "; windows: $(xdotool search --all --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')" \
    "; port 49732: $(ss -tanH 2>/dev/null | awk '$4 ~ /:49732$/ {print $1, $4, $5}' | tr '\n' '|')"
}
field() { sed -n "s/.*[?&]\{0,1\}\b$1=\([^&]*\).*/\1/p" <<<"$2"; }

# Number of distinct colours in a screenshot of window $1.
colours() { import -window "$1" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null || echo 0; }

# Another program on the fixed port (a copy left over, another checkout's tests, another test's
# outgoing connection) would turn every start into the port message; wait for it to go, then say
# so plainly.
python3 "$(dirname "$0")/port_free.py" || fail "port 49732 is held by another program; close it and run again"

case $case_name in
geometry|geometry-scaled)
  # At a display scale of 2 the sizes stay device pixels: the page gets half as many CSS pixels.
  [[ $case_name == geometry-scaled ]] && export GDK_SCALE=2
  start 1; id=$(window_of "$pid") || exit 1
  read -r sw sh < <(xdotool getdisplaygeometry)
  # x = (screen width - 1080) / 2 and y = (screen height - 760) / 2, rounded down
  ex=$(( (sw - 1080) >= 0 ? (sw - 1080) / 2 : -((1080 - sw + 1) / 2) ))
  ey=$(( (sh - 760) >= 0 ? (sh - 760) / 2 : -((760 - sh + 1) / 2) ))
  for _ in $(seq 50); do  # the first configure may still be on its way
    got="$(info "$id" 'Absolute upper-left X') $(info "$id" 'Absolute upper-left Y') $(info "$id" Width) $(info "$id" Height)"
    [[ $got == "$ex $ey 1080 760" ]] && break
    sleep 0.2
  done
  [[ $got == "$ex $ey 1080 760" ]] || fail "on ${sw}x${sh} expected '$ex $ey 1080 760' (x y w h), got '$got'"
  [[ $(xdotool getwindowname "$id") == 岚笺 ]] || fail "title"
  ;;
framed)
  # Under a window manager the sizes are outer sizes, its frame included.
  openbox >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq $((LIMIT * 5))); do xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && break; sleep 0.2; done
  start 1; id=$(window_of "$pid") || exit 1
  read -r sw sh < <(xdotool getdisplaygeometry)
  ex=$(( (sw - 1080) / 2 )) ey=$(( (sh - 760) / 2 ))
  outer() {  # x y w h of the window with its frame
    local l r t b
    IFS=', ' read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed -n 's/.* = //p')
    echo "$(( $(info "$id" 'Absolute upper-left X') - ${l:-0} )) $(( $(info "$id" 'Absolute upper-left Y') - ${t:-0} ))" \
         "$(( $(info "$id" Width) + ${l:-0} + ${r:-0} )) $(( $(info "$id" Height) + ${t:-0} + ${b:-0} ))"
  }
  for _ in $(seq 50); do got=$(outer); [[ $got == "$ex $ey 1080 760" ]] && break; sleep 0.2; done
  [[ $got == "$ex $ey 1080 760" ]] || fail "framed window: expected '$ex $ey 1080 760' (x y w h), got '$got'"
  xdotool windowsize "$id" 100 100
  for _ in $(seq 50); do got=$(outer); [[ $got == *" 440 560" ]] && break; sleep 0.2; done
  [[ $got == *" 440 560" ]] || fail "framed window resized to '$got', below 440 x 560 outside"
  ;;
icon)
  start 1; id=$(window_of "$pid") || exit 1
  sizes=$(xprop -len 100000000 -id "$id" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
  want='Icon (16 x 16) Icon (24 x 24) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64) Icon (128 x 128) Icon (256 x 256) '
  [[ $sizes == "$want" ]] || fail "window icons: $sizes"
  ;;
minimum)
  start 1; id=$(window_of "$pid") || exit 1
  for _ in $(seq 50); do  # the minimum is set just after the window shows
    hints=$(xprop -id "$id" WM_NORMAL_HINTS)
    grep -q 'minimum size: 440 by 560' <<<"$hints" && break
    sleep 0.2
  done
  grep -q 'program specified minimum size: 440 by 560' <<<"$hints" || fail "minimum size hint: $hints"
  ! grep -q 'maximum size' <<<"$hints" || fail "the window must stay resizable without a maximum: $hints"
  # A window manager honours the hint; without one, GTK itself asks for the minimum back.
  xdotool windowsize "$id" 300 300
  for _ in $(seq 50); do
    [[ "$(info "$id" Width) $(info "$id" Height)" == "440 560" ]] && break
    sleep 0.2
  done
  [[ "$(info "$id" Width) $(info "$id" Height)" == "440 560" ]] ||
    fail "resized below the minimum: $(info "$id" Width) x $(info "$id" Height)"
  ;;
second-start)
  start 1; first=$pid; first_window=$(window_of "$first") || exit 1
  start 2; second=$pid
  box=$(window_of "$second") || exit 1
  [[ "$(info "$box" Width)x$(info "$box" Height)" != 1080x760 ]] || fail "the second copy opened a main window"
  xprop -id "$box" WM_TRANSIENT_FOR | grep -q 'not found' || fail "the message box has an owner"
  (( $(xdotool search --all --onlyvisible --pid "$second" '' 2>/dev/null | wc -l) == 1 )) ||
    fail "the second copy shows more than the message box"
  xdotool windowfocus --sync "$box"; xdotool key Return
  wait_end "$second"; [[ $status == 0 ]] || fail "the second copy did not end with status 0"
  kill -0 "$first" 2>/dev/null || fail "the first copy ended"
  xwininfo -id "$first_window" >/dev/null 2>&1 || fail "the first copy's window is gone"
  [[ "$(info "$first_window" Width)x$(info "$first_window" Height)" == 1080x760 ]] || fail "first window changed"
  ;;
renders)
  start 1; id=$(window_of "$pid") || exit 1
  # A blank view is one colour; the page brings text, antialiasing and its own colours, among
  # them the logo's green, which an engine error page would not show.
  n=0
  for _ in $(seq $((LIMIT * 2))); do n=$(colours "$id"); (( n > 50 )) && break; sleep 0.5; done
  (( n > 50 )) || fail "the view looks blank ($n colours)"
  green=$(import -window "$id" png:- | convert - -fuzz 8% -fill black +opaque '#70bd66' \
          -fill white -opaque '#70bd66' -format '%[fx:round(mean*w*h)]' info:)
  (( green > 20 )) || fail "no logo green in the view ($green pixels): not the page?"
  ;;
no-context-menu)
  start 1; id=$(window_of "$pid") || exit 1
  for _ in $(seq $((LIMIT * 2))); do (( $(colours "$id") > 50 )) && break; sleep 0.5; done
  before=$(xdotool search --all --onlyvisible --pid "$pid" '' | sort)
  xdotool mousemove --window "$id" 540 380 click 3
  sleep 1  # a menu would be mapped by now; nothing else to wait for when it correctly is not
  after=$(xdotool search --all --onlyvisible --pid "$pid" '' | sort)
  [[ $before == "$after" ]] || fail "a right click opened a window (the engine's menu?)"
  ;;
port-private)
  # Only the program itself holds the listener, not the engine's helper processes, which may
  # outlive it for a moment and would keep the port bound.
  start 1; id=$(window_of "$pid") || exit 1
  for _ in $(seq $((LIMIT * 2))); do (( $(colours "$id") > 50 )) && break; sleep 0.5; done
  inode=$(awk '$2 == "0100007F:C244" && $4 == "0A" { print $10 }' /proc/net/tcp | head -n1)
  [[ -n $inode ]] || fail "nothing listens on 127.0.0.1:49732"
  holders=$(find /proc/[0-9]*/fd -lname "socket:\[$inode\]" 2>/dev/null | cut -d/ -f3 | sort -u | tr '\n' ' ')
  [[ $holders == "$pid " ]] || fail "the listener is held by processes $holders(program $pid)"
  ;;
no-display)
  env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$work/out" 2>"$work/err"
  status=$?
  [[ $status == 1 ]] || fail "status $status without a display"
  [[ -s $work/err ]] || fail "nothing on standard error without a display"
  ;;
persists)
  start 1; id=$(window_of "$pid") || exit 1
  line=$(report_line 1) || exit 1
  [[ $(field seen "$line") == none ]] || fail "a fresh profile already held the probe value: $line"
  kept=$(field kept "$line")
  "$close_window" "$id"
  wait_end "$pid"; [[ $status == 0 ]] || fail "closing the window did not end the program with status 0"
  start 2
  line=$(report_line 2) || exit 1
  [[ $(field seen "$line") == "$kept" ]] || fail "local storage lost across a restart: wrote $kept, then $line"
  find "$LOCALAPPDATA/LanJian/Profile" -type f 2>/dev/null | grep -q . || fail "the engine kept nothing in the profile folder under LOCALAPPDATA"
  ;;
private-profile)
  # The page's local storage (the session token) and whatever else the engine writes are the
  # user's alone, and no file keeps the live access prefix. A profile that an earlier start left
  # readable is made private too.
  profile="$LOCALAPPDATA/LanJian/Profile"
  mkdir -p "$profile/old" && echo left >"$profile/old/file" && chmod -R go+rX "$LOCALAPPDATA"
  export XDG_CACHE_HOME="$work/cache"
  start 1; id=$(window_of "$pid") || exit 1
  line=$(report_line 1) || exit 1
  hex=$(grep -o '[0-9a-f]\{40\}' <<<"$(field at "$line")")
  [[ -n $hex ]] || fail "the probe page reported no prefix: $line"
  "$close_window" "$id"
  wait_end "$pid"
  find "$profile" -type f -newer "$profile/old/file" | grep -q . || fail "the engine wrote nothing in the profile"
  loose=$(find "$LOCALAPPDATA/LanJian" \( -type d ! -perm 700 \) -o \( ! -type d ! -type l -perm /077 \) -printf '%m %p\n')
  [[ -z $loose ]] || fail "open to others: $loose"
  # The engine's databases keep text as UTF-16 as well.
  utf16=$(sed 's/./&\\x00/g' <<<"$hex")
  for folder in "$profile" "$XDG_CACHE_HOME"; do
    [[ -d $folder ]] || continue
    kept=$(grep -rlaF "$hex" "$folder"; grep -rlaP "$utf16" "$folder")
    [[ -z $kept ]] || fail "the live prefix is kept in: $kept"
  done
  ;;
persists-page)
  # The real page: the next-word key stores the study record ("study", the guest's). After a
  # restart with the same profile folder the page goes on from the stored position. A key pressed
  # before the page has attached its handlers is lost, and on a loaded machine no fixed pause
  # tells when that is, so the first run presses until book 0 stands at entry 5 or later, and the
  # second presses (at most 4 times) until the position moves: a page that started afresh could
  # then stand at entry 4 at most, one that went on stands beyond where the first run left it.
  stored_pos() {
    local db
    db=$(ls "$LOCALAPPDATA"/LanJian/Profile/localstorage/*.localstorage 2>/dev/null | head -n1)
    [[ -n $db ]] || return 0
    sqlite3 "$db" "select hex(value) from ItemTable where key='study'" 2>/dev/null |
      perl -ne 'chomp; print pack("H*", $_)' | iconv -f UTF-16LE -t UTF-8 2>/dev/null |
      grep -o '"pos":\[[^]]*\]'
  }
  book0() { local p=${1#*[}; p=${p%%[],]*}; echo "${p:-0}"; }  # book 0's entry in a "pos" list
  open_page() {  # start the program and wait until the page has drawn; sets $id
    local n=0
    start "$1"; id=$(window_of "$pid") || exit 1
    for _ in $(seq $((LIMIT * 2))); do n=$(colours "$id"); (( n > 50 )) && break; sleep 0.5; done
    (( n > 50 )) || fail "the page did not render ($n colours)"
    xdotool windowfocus --sync "$id"
  }
  changed_from() {  # waits up to $2 tenths of a second until the stored position differs from $1; sets $now
    for _ in $(seq "$2"); do
      now=$(stored_pos); [[ -n $now && $now != "$1" ]] && return 0; sleep 0.1
    done
    return 1
  }
  close_page() {
    "$close_window" "$id"
    wait_end "$pid"; [[ $status == 0 ]] || fail "closing the window did not end the program with status 0"
  }

  open_page 1
  now=""
  for _ in $(seq $((LIMIT * 2))); do
    xdotool key Right
    changed_from "$now" 5 || true
    [[ -n $now ]] && (( $(book0 "$now") >= 5 )) && break
  done
  [[ -n $now ]] || fail "the page stored no study record"
  (( $(book0 "$now") >= 5 )) || fail "the next-word key did not move the stored position past $now"
  for _ in $(seq "$LIMIT"); do  # a press still on its way lands before the position counts
    first=$now; changed_from "$first" 10 || break
  done
  close_page

  open_page 2
  [[ $(stored_pos) == "$first" ]] || fail "the stored position changed on start: $first, then $(stored_pos)"
  moved=""
  for _ in 1 2 3 4; do
    xdotool key Right
    changed_from "$first" $((LIMIT * 2)) && { moved=1; break; }
  done
  [[ -n $moved ]] || fail "the next-word key stored nothing after the restart"
  (( $(book0 "$now") > $(book0 "$first") )) || fail "the page did not go on from the stored position $first: $now"
  echo "stored $first, then $now"
  close_page
  ;;
autoplay)
  start 1; window_of "$pid" >/dev/null || exit 1
  line=$(report_line 1) || exit 1
  # Refused autoplay is NotAllowedError; without a sound device play() may fail otherwise.
  [[ $(field play "$line") != NotAllowedError ]] || fail "audio may not play without a gesture: $line"
  ;;
engine-crash)
  start 1; window_of "$pid" >/dev/null || exit 1; report_line 1 >/dev/null || exit 1
  # The web process of this program, found through /proc by its name and its ancestry.
  parent_of() { local stat; stat=$(<"/proc/$1/stat") 2>/dev/null || return; stat=${stat##*) }; set -- $stat; echo "$2"; }
  victim=""
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    [[ $(cat "$dir/comm" 2>/dev/null) == WebKitWebProces* ]] || continue
    a=$p
    while [[ -n $a && $a != 1 && $a != "$pid" ]]; do a=$(parent_of "$a"); done
    [[ $a == "$pid" ]] && victim=$p
  done
  [[ -n $victim ]] || fail "no web process found"
  kill -9 "$victim"
  wait_end "$pid"; [[ $status == 1 ]] || fail "a dead web process did not end the program with status 1"
  ;;
files)
  # A file the page hands over is saved where the save dialog says, in the downloads folder
  # (the home folder when none is set) under the page's name; the page's file field opens the
  # engine's file dialog, and the page reads the chosen file.
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" LANJIAN_FIXTURE_PAGE=files
  mkdir -p "$HOME"
  saved="$HOME/lanjian-study-2026-12-31.json"
  dialog_of() {  # the visible window of process $1 other than the main window $2; waits for it
    local d
    for _ in $(seq $((LIMIT * 5))); do
      d=$(xdotool search --all --onlyvisible --pid "$1" '' 2>/dev/null | grep -vx "$2" | tail -n1)
      [[ -n $d ]] && { echo "$d"; return; }
      sleep 0.2
    done
    fail "no dialog from process $1"
  }
  gone() {  # waits until window $1 is no longer shown
    for _ in $(seq $((LIMIT * 5))); do xdotool search --all --onlyvisible --pid "$pid" '' | grep -qx "$1" || return 0; sleep 0.2; done
    fail "dialog $1 stayed open"
  }
  start 1; id=$(window_of "$pid") || exit 1
  report_line 1 >/dev/null || exit 1
  xdotool windowfocus --sync "$id"; xdotool key d
  save=$(dialog_of "$pid" "$id") || exit 1
  [[ $(xdotool getwindowname "$save") == 保存文件 ]] || fail "the save dialog is titled '$(xdotool getwindowname "$save")'"
  sleep 1  # the dialog fills its folder and name fields after it shows
  xdotool windowfocus --sync "$save"; xdotool key Return
  for _ in $(seq $((LIMIT * 5))); do [[ -s $saved ]] && break; sleep 0.2; done
  [[ -s $saved ]] || fail "nothing saved as $saved: $(ls -A "$HOME")"
  grep -q '备份, \\"quoted\\"' "$saved" || fail "the saved file is not the page's: $(cat "$saved")"
  gone "$save"

  xdotool mousemove --window "$id" 300 300 click 1
  open=$(dialog_of "$pid" "$id") || exit 1
  sleep 1
  # The path goes into the dialog's location field. Its completion may still be busy with what
  # was typed when Return arrives; the path is typed again then, up to three times.
  for _ in 1 2 3; do
    xdotool windowfocus --sync "$open"; xdotool key ctrl+l; sleep 0.5; xdotool key ctrl+a
    xdotool type --delay 20 "$saved"; sleep 1; xdotool key Return
    for _ in $(seq 50); do (( $(wc -l <"$work/report") >= 2 )) && break; sleep 0.2; done
    (( $(wc -l <"$work/report") >= 2 )) && break
  done
  line=$(report_line 2) || exit 1
  [[ $line == "name=lanjian-study-2026-12-31.json&same=true" ]] || fail "the page read back '$line'"
  ;;
*) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
