#!/usr/bin/env bash
# Runs the cloud load driver on SQLite and on a throw-away PostgreSQL server.
#   bench/cloud/run.sh [BUILD_DIR] [driver options...]    (BUILD_DIR defaults to build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
cmake --build "$build" -j4 --target lanjian-cloud cloud_bench >/dev/null
work=$(mktemp -d /tmp/lanjian-cloud-bench.XXXXXX)
trap 'bash "$root/tests/cloud/postgres.sh" stop "$work/pg" || true; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
common=(--bin "$build/cloud/lanjian-cloud" --cert "$work/cert.pem" --key "$work/key.pem")

"$build/bench/cloud/cloud_bench" "${common[@]}" --db "sqlite:$work/bench.db" "$@"
echo
bash "$root/tests/cloud/postgres.sh" start "$work/pg"
"$build/bench/cloud/cloud_bench" "${common[@]}" \
  --db "postgresql:///postgres?host=$(cat "$work/pg")&user=lanjian" "$@"
