#!/usr/bin/env bash
# lanjian-server.exe under wine, as the page tests and benchmarks start it: the start line byte
# for byte as on Linux (no "\r" from Windows' text-mode output), a page served at that address,
# the usage error, the busy port, and the end on SIGTERM.
# usage: server_exe_test.sh WINE_RUN SERVER_EXE
set -euo pipefail
wine_run=$1
server=$2
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "server_exe_test: $*" >&2
  exit 1
}

"$wine_run" "$server" --port 0 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 600); do
  [ "$(wc -l <"$work/out")" -ge 1 ] && break
  kill -0 "$pid" 2>/dev/null || fail "ended before printing its start address: $(cat "$work/err")"
  sleep 0.1
done
address=$(head -n 1 "$work/out")  # without its "\n", with any "\r"
case $address in *$'\r'*) fail 'the start line ends with "\r\n"' ;; esac
[[ $address =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{40}/$ ]] || fail "start line: $address"
status=$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' "$address")
[ "$status" = 200 ] || fail "the start address answered $status"

port=${address#http://127.0.0.1:}
port=${port%%/*}
set +e
"$wine_run" "$server" --port "$port" >/dev/null 2>"$work/busy"
busy=$?
"$wine_run" "$server" --no-such-option >/dev/null 2>"$work/usage"
usage=$?
set -e
[ "$busy" = 1 ] || fail "a second start on port $port ended with $busy, not 1"
grep -q "cannot listen on 127.0.0.1:$port" "$work/busy" || fail "busy port message: $(cat "$work/busy")"
[ "$usage" = 2 ] || fail "a bad option ended with $usage, not 2"
grep -q '^usage: lanjian-server' "$work/usage" || fail "no usage line: $(cat "$work/usage")"

kill -TERM "$pid"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "$pid" 2>/dev/null || fail "still running 30 s after SIGTERM"
pid=
echo "server_exe_test: 1 passed, 0 failed"
