#!/usr/bin/env bash
# Every screenshot the metainfo names is one the page tests save, at the size the metainfo gives.
# Usage: screenshots_test.sh METAINFO SCREENSHOT-DIR
set -euo pipefail
metainfo=$1 shots=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

images=$(grep -o '<image [^>]*>[^<]*</image>' "$metainfo") || fail "the metainfo names no screenshot"
while read -r image; do
  width=$(sed -n 's/.* width="\([0-9]*\)".*/\1/p' <<<"$image")
  height=$(sed -n 's/.* height="\([0-9]*\)".*/\1/p' <<<"$image")
  url=$(sed 's/.*>\([^<]*\)<.*/\1/' <<<"$image")
  [[ $url == https://* ]] || fail "screenshot $url is not an HTTPS address"
  file=$shots/${url##*/}
  [[ -f $file ]] || fail "the page tests saved no ${url##*/} in $shots"
  got=$(identify -format '%wx%h' "$file")
  [[ $got == "${width}x${height}" ]] || fail "${url##*/} is $got, the metainfo says ${width}x${height}"
done <<<"$images"
echo "ok: $(wc -l <<<"$images") screenshots"
