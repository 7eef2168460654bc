#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server for the cloud tests.
#   postgres.sh start STATE   initdb in a new temporary folder, listen only on a unix socket
#                             there, and write the folder's path into the file STATE
#   postgres.sh stop STATE    stop that server and delete its folder
# PG_SETTINGS adds server settings at start ("-c shared_buffers=1GB ...", for the benchmarks).
set -euo pipefail
action=$1
state=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/initdb" ] || { echo "postgres.sh: PostgreSQL server binaries not found" >&2; exit 1; }

# initdb and the server refuse to run as root; run them as the postgres account then.
as_owner=()
[ "$(id -u)" -eq 0 ] && as_owner=(runuser -u postgres --)

case $action in
start)
  dir=$(mktemp -d /tmp/lanjian-pg.XXXXXX)
  [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
  "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -A trust -U lanjian -E UTF8 --locale=C.UTF-8 \
    --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-k $dir -c listen_addresses= -c max_connections=300 ${PG_SETTINGS:-}" start >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
  echo "$dir" >"$state"
  ;;
stop)
  [ -f "$state" ] || exit 0
  dir=$(cat "$state")
  "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
  rm -rf "$dir" "$state"
  ;;
*)
  echo "usage: postgres.sh start|stop STATE" >&2
  exit 2
  ;;
esac
