#!/usr/bin/env bash
# The Debian package of the desktop program, as a learner gets it: built from the build folder,
# installed with apt into this system, started from the menu entry's command under the X server
# that xvfb-run gives, with a fresh home folder, until the first word shows in its window; then
# removed, leaving nothing of it outside the learner's profile.
# Usage: package_test.sh BUILD-DIR CLOSE-WINDOW-TOOL  (as root, under xvfb-run)
set -uo pipefail
build=$1 close_window=$2
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }
LIMIT=60  # seconds to wait for anything to appear before giving up

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 "$@" >>"$work/apt.log" 2>&1 ||
    fail "apt-get $*: $(tail -n 20 "$work/apt.log")"
}
pid="" installed=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  [[ -n $installed ]] && DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 \
    purge lanjian >/dev/null 2>&1
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(( $(id -u) == 0 )) || { echo "SKIP: installing a package into the system needs root"; exit 77; }
# Checkouts on one machine share its system: one package test at a time among them all.
lock_dir=/run/lock; [[ -d $lock_dir ]] || lock_dir=/tmp
exec 9>"$lock_dir/lanjian-package-test.lock"
flock -w 900 9 || fail "another package test held the lock for 15 minutes"
if dpkg-query -W -f '${Status}' lanjian 2>/dev/null | grep -q 'install ok installed'; then
  echo "SKIP: lanjian is installed on this system; the test would replace and remove it"
  exit 77
fi

# --- the package -------------------------------------------------------------------------------
deb=$(cmake -DOUTPUT_DIR="$work" -P "$build/host/linux/deb.cmake" 2>"$work/deb.err" | tail -n1)
[[ -f $deb ]] || fail "no package built: $(cat "$work/deb.err")"
# Every library the program is linked to is a dependency, by the package that holds it.
depends=$(dpkg-deb -f "$deb" Depends)
for soname in $(objdump -p "$build/lanjian" | awk '$1 == "NEEDED" { print $2 }'); do
  lib=$(ldconfig -p | awk -v s="$soname" '$1 == s { print $NF; exit }')
  # dpkg may know the file under /lib or under /usr/lib
  real=$(readlink -f "$lib")
  owner=$(dpkg -S "*${real#/usr}" 2>/dev/null | head -n1 | cut -d: -f1)
  [[ -n $owner ]] || fail "no package holds $soname"
  tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }' | grep -qxF "$owner" ||
    fail "$owner ($soname) is not in Depends: $depends"
done

# What of the package's paths, and of any file named after the program, the system had before.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep . >"$work/paths"
leftovers() {
  while read -r p; do [[ -e $p ]] && echo "$p"; done <"$work/paths"
  find /usr /etc /opt /var -xdev -path /var/tmp -prune -o \
    \( -iname '*lanjian*' ! -iname '*lanjian-cloud*' \) -print 2>/dev/null
}
leftovers | sort -u >"$work/before"

# --- installed ---------------------------------------------------------------------------------
installed=yes
apt_get install --no-install-recommends "$(readlink -f "$deb")"
dpkg-query -W -f '${Status}' lanjian | grep -q 'install ok installed' || fail "apt did not install the package"
entry=/usr/share/applications/lanjian.desktop
[[ -f $entry ]] || fail "no menu entry installed"
key() { sed -n "s/^$1=//p" "$entry"; }
program=$(PATH=/usr/bin:/bin command -v "$(key Exec)") || fail "Exec=$(key Exec) is not on PATH"
[[ $program == /usr/bin/lanjian ]] || fail "Exec runs $program, not the installed program"

# The first word the page shows a new learner and the size of its book, from the word data.
read -r word count < <(node -e '
  const fs = require("fs"), vm = require("vm"), box = {};
  vm.runInNewContext(fs.readFileSync(process.argv[1], "utf8") + ";this.books = books;", box);
  console.log(box.books[0][0][0], box.books[0].length);' "$build/data/content/words.js")
[[ -n $word ]] || fail "no first word in the word data"

home=$work/home
mkdir -p "$home"
python3 "$(dirname "$0")/../window/port_free.py" ||
  fail "port 49732 is held by another program; close it and run again"
env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$program" \
  >"$work/out" 2>"$work/err" &
pid=$!
id=""
for _ in $(seq $((LIMIT * 5))); do
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended: $(cat "$work/err")"
  id=$(xdotool search --all --onlyvisible --pid "$pid" --name '^岚笺$' 2>/dev/null | head -n1)
  [[ -n $id ]] && break
  sleep 0.2
done
[[ -n $id ]] || fail "no window titled 岚笺 from the installed program"

# The page read off the window: the first word alone on its line, and the book's size. The default
# window shows the landscape layout: only its left part is read (the headword, and the picker
# button with the book's size), since the right column's meanings and example sentences run into
# the headword's line when read across the whole width.
text=""
for _ in $(seq $((LIMIT * 2))); do
  text=$(import -window "$id" png:- 2>/dev/null | convert png:- -crop 52%x100%+0+0 +repage png:- 2>/dev/null |
    tesseract - - 2>/dev/null)
  grep -qx "$word" <<<"$text" && grep -q "/ *$count" <<<"$text" && break
  sleep 0.5
done
grep -qx "$word" <<<"$text" && grep -q "/ *$count" <<<"$text" ||
  fail "the window does not show the first word '$word' of $count: $text"

# The desktop finds the menu entry by the window's class and shows the entry's icon; the window's
# own icons are the theme's images of that icon, pixel for pixel.
class=$(xprop -id "$id" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = //p')
[[ $class == "\"$(key StartupWMClass)\", \"$(key StartupWMClass)\"" ]] ||
  fail "the window's class $class does not match StartupWMClass=$(key StartupWMClass)"
icons=$(xprop -id "$id" -notype -len 100000000 -f _NET_WM_ICON 32c '\t$0+\n' _NET_WM_ICON | cut -f2)
argb() {  # the PNG's pixels as _NET_WM_ICON's cardinals
  convert "$1" -depth 8 rgba:- | od -An -v -tu1 -w4 |
    awk '{ printf "%s%.0f", (NR > 1 ? ", " : ""), $4 * 16777216 + $1 * 65536 + $2 * 256 + $3 }'
}
compared=0
for png in /usr/share/icons/hicolor/*x*/apps/"$(key Icon)".png; do
  size=$(identify -format '%w' "$png")
  want="$size, $size, $(argb "$png")"
  grep -qF "$size, $size, " <<<"$icons" || continue
  [[ $icons == *"$want"* ]] || fail "the window's ${size} px icon is not $png"
  compared=$((compared + 1))
done
(( compared >= 5 )) || fail "the window has the theme icon at only $compared sizes"

"$close_window" "$id"
for _ in $(seq $((LIMIT * 5))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "closing the window did not end the program"
pid=""

# --- removed -----------------------------------------------------------------------------------
apt_get purge lanjian
installed=""
dpkg-query -W -f '${Status}' lanjian 2>/dev/null | grep -q installed && fail "lanjian is still installed"
leftovers | sort -u >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[[ -z $left ]] || fail "left on the system after removal: $left"
# In the home folder only the profile stays (and dconf's cache, GTK's own, for every program).
profile=$home/.local/share/LanJian/Profile
[[ -d $profile ]] || fail "no profile in $profile"
outside=$(find "$home" -mindepth 1 \( -path "$profile" -o -path "$home/.cache/dconf" \) -prune -o \
  -type f -print)
[[ -z $outside ]] || fail "the program wrote outside its profile: $outside"
echo "ok: package ($(dpkg-deb -f "$deb" Installed-Size) KiB installed; first word '$word' seen;" \
  "window icons equal to the theme's at $compared sizes; Depends: $depends)"
