#!/usr/bin/env bash
# `cmake --install` puts the program, its menu entry and its icons where a Linux desktop finds
# them. Usage: install_test.sh BUILD-DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$1" --prefix "$prefix" >/dev/null
[[ -x $prefix/bin/lanjian ]] || fail "no bin/lanjian"
entry=$prefix/share/applications/lanjian.desktop
[[ -f $entry ]] || fail "no menu entry"
for line in '[Desktop Entry]' 'Type=Application' 'Name=岚笺' 'Exec=lanjian' 'Icon=lanjian' 'Terminal=false'; do
  grep -qxF "$line" "$entry" || fail "menu entry lacks '$line'"
done
for size in 16 24 32 48 64 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/lanjian.png
  [[ -f $icon ]] || fail "no ${size} px icon"
  [[ $(identify -format '%wx%h' "$icon") == "${size}x${size}" ]] || fail "the ${size} px icon has another size"
done
echo "ok: install"
