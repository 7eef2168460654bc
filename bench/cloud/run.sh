#!/usr/bin/env bash
# Runs the cloud load driver on SQLite and on a throw-away PostgreSQL server.
#   bench/cloud/run.sh [BUILD_DIR] [driver options...]    (BUILD_DIR defaults to build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
source "$root/bench/cloud/stage.sh" bench

"$build/bench/cloud/cloud_bench" "${common[@]}" --db "sqlite:$work/bench.db" "$@"
echo
bash "$root/tests/cloud/postgres.sh" start "$work/pg"
"$build/bench/cloud/cloud_bench" "${common[@]}" \
  --db "postgresql:///postgres?host=$(cat "$work/pg")&user=lanjian" "$@"
