# The stage both cloud benchmarks share, sourced once root and build are set: the service and the
# load driver built, a work folder removed on exit (with the throw-away PostgreSQL server, if one
# was started there), a certificate for 127.0.0.1, and `common`, the driver's options naming the
# service and that certificate. $1 names the work folder.
cmake --build "$build" -j4 --target lanjian-cloud cloud_bench >/dev/null
work=$(mktemp -d "/tmp/lanjian-cloud-$1.XXXXXX")
trap 'bash "$root/tests/cloud/postgres.sh" stop "$work/pg" || true; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
common=(--bin "$build/cloud/lanjian-cloud" --cert "$work/cert.pem" --key "$work/key.pem")
