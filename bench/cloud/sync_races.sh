#!/usr/bin/env bash
# The sync-race property test with many more seeded interleavings than CI runs, on SQLite and on
# a throw-away PostgreSQL server.
#   bench/cloud/sync_races.sh [BUILD_DIR] [SEEDS]    (defaults: build, 5000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seeds=${2:-5000}
cmake --build "$build" -j4 --target lanjian-cloud cloud_tests >/dev/null
work=$(mktemp -d /tmp/lanjian-sync-races.XXXXXX)
trap 'bash "$root/tests/cloud/postgres.sh" stop "$work/pg" || true; rm -rf "$work"' EXIT
export LANJIAN_CLOUD_BIN="$build/cloud/lanjian-cloud" LANJIAN_SYNC_SEEDS=$seeds
LANJIAN_TEST_STORE=sqlite "$build/tests/cloud/cloud_tests" --gtest_filter='SyncRaces.*'
bash "$root/tests/cloud/postgres.sh" start "$work/pg"
LANJIAN_TEST_STORE=postgresql LANJIAN_TEST_PG_FILE="$work/pg" "$build/tests/cloud/cloud_tests" \
  --gtest_filter='SyncRaces.*'
