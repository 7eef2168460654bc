#!/usr/bin/env bash
# bench/fuzz/schemathesis.sh [MAX_EXAMPLES]: runs schemathesis (from bench/fuzz/setup's virtual
# environment) against a lanjian-cloud of the project build in build/, on a throw-away SQLite
# store: requests made from cloud/openapi.yaml, valid and invalid, signed in as the administrator.
# Every answer must match the description (status, content type, body) and none may be 5xx.
# Called by bench/fuzz/run; exits 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

examples="${1:-200}"
bash bench/fuzz/setup
cmake --build build -j 4 --target lanjian-cloud >/dev/null
work=$(mktemp -d /tmp/lanjian-schemathesis.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
build/cloud/lanjian-cloud --listen 127.0.0.1:0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
  --db "sqlite:$work/cloud.db" --admin fuzzchief >"$work/out" 2>"$work/service.log" &
pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/out")
[ -n "$url" ] || { echo "schemathesis: the service did not start" >&2; cat "$work/service.log" >&2; exit 1; }

post() { curl -sS --cacert "$work/cert.pem" -H 'Content-Type: application/json' "$@"; }
token() { sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p'; }
admin=$(post -d '{"name":"fuzzchief","password":"fuzz password 1"}' "$url/api/register" | token)
# A friend with an accepted request and a message, so chat and send reach their stores.
friend=$(post -d '{"name":"fuzzfriend","password":"fuzz password 1"}' "$url/api/register" | token)
post -H "Authorization: Bearer $friend" -d '{"name":"fuzzchief"}' "$url/api/invite" >/dev/null
post -H "Authorization: Bearer $admin" -d '{"id":1,"action":"accept"}' "$url/api/respond" >/dev/null
post -H "Authorization: Bearer $friend" -d '{"id":1,"text":"hello"}' "$url/api/send" >/dev/null

checks=not_a_server_error,status_code_conformance,content_type_conformance,response_schema_conformance,negative_data_rejection
# From build-fuzz/, where schemathesis keeps its cache folder.
run() {
  (cd build-fuzz && venv/bin/schemathesis run ../cloud/openapi.yaml --url "$url" \
    --tls-verify "$work/cert.pem" --checks "$checks" --max-examples "$examples" --seed 20261231 \
    --generation-database none --no-color --report junit --report-dir schemathesis "$@")
}
status=0
# Logging out voids the token the other calls use, so it runs last, on a token of its own.
run -H "Authorization: Bearer $admin" --exclude-path /api/logout || status=1
run -H "Authorization: Bearer $friend" --include-path /api/logout || status=1
if grep -q ' 5[0-9][0-9] ' "$work/service.log"; then
  echo "schemathesis: the service answered 5xx:" >&2
  grep ' 5[0-9][0-9] ' "$work/service.log" | head >&2
  status=1
fi
exit "$status"
