#!/usr/bin/env bash
# The capacity benchmark: how many learners syncing every 30 s one machine holds at p99 <= 100 ms,
# on SQLite (one instance) and on a throw-away PostgreSQL server (one and two instances).
#   bench/cloud/capacity.sh [BUILD_DIR] [driver options...]   (BUILD_DIR defaults to build)
# Defaults: 100,000 learners of 30 dates x 20 words, 128 connections, 10 s per step from 1,000
# syncs/s; later options win. STORES="sqlite postgresql" (the default) picks the stores.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
source "$root/bench/cloud/stage.sh" capacity
common+=(--accounts 100000 --dates 30 --words 20 --connections 128 --seconds 10 --rate 1000)
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

stores=${STORES:-sqlite postgresql}
if [[ " $stores " == *" sqlite "* ]]; then
  "$build/bench/cloud/cloud_bench" "${common[@]}" --db "sqlite:$work/bench.db" --capacity 1 "$@"
  rm -f "$work"/bench.db*
  echo
fi
if [[ " $stores " == *" postgresql "* ]]; then
  bash "$root/tests/cloud/postgres.sh" start "$work/pg"
  "$build/bench/cloud/cloud_bench" "${common[@]}" \
    --db "postgresql:///postgres?host=$(cat "$work/pg")&user=lanjian" --capacity 1,2 "$@"
fi
