#!/usr/bin/env bash
# `cmake --install` of the component `desktop` puts the program, its menu entry, its icons and its
# metainfo where a Linux desktop and a software centre find them, in forms their validators accept.
# Usage: install_test.sh BUILD-DIR VERSION
set -euo pipefail
build=$1 version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null
[[ -x $prefix/bin/lanjian ]] || fail "no bin/lanjian"

entry=$prefix/share/applications/lanjian.desktop
[[ -f $entry ]] || fail "no menu entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the menu entry"
key() { sed -n "s/^$1=//p" "$entry"; }
for line in 'Name=岚笺' 'Categories=Education;Languages;'; do
  grep -qxF "$line" "$entry" || fail "menu entry lacks '$line'"
done
[[ -n $(key Comment) && -n $(key 'Comment\[zh_CN\]') ]] || fail "the menu entry needs an English and a Chinese comment"
[[ -x $prefix/bin/$(key Exec) ]] || fail "Exec=$(key Exec) is not the installed program"
# The class the window sets (WM_CLASS, both parts, and the Wayland application id).
[[ $(key StartupWMClass) == lanjian ]] || fail "StartupWMClass=$(key StartupWMClass) is not the window's class"

icon=$(key Icon)
for size in 16 22 24 32 48 64 128 256 512; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [[ -f $png ]] || fail "no ${size} px icon named $icon"
  [[ $(identify -format '%wx%h %m' "$png") == "${size}x${size} PNG" ]] || fail "the ${size} px icon is $(identify "$png")"
done
cmp -s "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" "$(dirname "$0")/../../web/plane.svg" ||
  fail "the scalable icon is not the logo"

metainfo=$(echo "$prefix"/share/metainfo/*.metainfo.xml)
[[ -f $metainfo ]] || fail "no metainfo"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused the metainfo"
grep -qF "<launchable type=\"desktop-id\">lanjian.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not name the menu entry"
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n1 | cut -d'"' -f2)
[[ $newest == "$version" ]] || fail "the newest release in the metainfo is $newest, the program is $version"

for notice in LICENSE.txt american-synthetic-notice.txt; do
  [[ -s $prefix/share/doc/lanjian/$notice ]] || fail "no $notice among the notices"
done
echo "ok: install"
