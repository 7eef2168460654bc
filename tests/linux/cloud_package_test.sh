#!/usr/bin/env bash
# The Debian package of the cloud service, as an administrator gets it: its systemd unit checked
# by systemd-analyze (verify, and the security exposure, which it prints), the package installed
# with apt into this system, the installed program run the way its unit runs it (its user, the
# unit's environment and environment file, its state folder), an account registered over HTTPS
# and listed by the shell command; then the package purged, leaving the learners' store only.
# Usage: cloud_package_test.sh BUILD-DIR  (as root)
set -uo pipefail
build=$1
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }
LIMIT=60  # seconds to wait for the service to start before giving up
unit=/usr/lib/systemd/system/lanjian-cloud.service
state=/var/lib/lanjian-cloud
etc=/etc/lanjian-cloud

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 "$@" >>"$work/apt.log" 2>&1 ||
    fail "apt-get $*: $(tail -n 20 "$work/apt.log")"
}
pid="" installed=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  if [[ -n $installed ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 purge lanjian-cloud \
      >/dev/null 2>&1
    # What the package leaves on purge by design, and the certificate the test put beside it.
    rm -rf "$state" "$etc"
    getent passwd lanjian-cloud >/dev/null && userdel lanjian-cloud
    getent group lanjian-cloud >/dev/null && groupdel lanjian-cloud
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(( $(id -u) == 0 )) || { echo "SKIP: installing a package into the system needs root"; exit 77; }
lock_dir=/run/lock; [[ -d $lock_dir ]] || lock_dir=/tmp
exec 9>"$lock_dir/lanjian-cloud-package-test.lock"
flock -w 900 9 || fail "another package test held the lock for 15 minutes"
if dpkg-query -W -f '${Status}' lanjian-cloud 2>/dev/null | grep -q 'install ok installed' ||
   [[ -e $state || -e $etc ]] || getent passwd lanjian-cloud >/dev/null; then
  echo "SKIP: this system has a lanjian-cloud service of its own; the test would replace and remove it"
  exit 77
fi

# --- the package -------------------------------------------------------------------------------
deb=$(cmake -DOUTPUT_DIR="$work" -P "$build/cloud/linux/deb.cmake" 2>"$work/deb.err" | tail -n1)
[[ -f $deb ]] || fail "no package built: $(cat "$work/deb.err")"
dpkg-deb -f "$deb" Depends | grep -q libsodium || fail "Depends lacks the linked libraries: $(dpkg-deb -f "$deb" Depends)"

# The unit's exposure, as systemd rates it (0 best, 10 worst); 2.0 is already a tight unit.
dpkg-deb -x "$deb" "$work/tree"
systemd-analyze security --offline=true --threshold=20 "$work/tree$unit" >"$work/security" 2>&1 ||
  fail "the unit's exposure is over 2.0: $(grep -E '✗|Overall' "$work/security")"
echo "systemd-analyze security: $(grep -o 'Overall exposure level.*' "$work/security")"

# --- installed ---------------------------------------------------------------------------------
installed=yes
apt_get install --no-install-recommends "$(readlink -f "$deb")"
dpkg-query -W -f '${Status}' lanjian-cloud | grep -q 'install ok installed' || fail "apt did not install the package"
[[ $(stat -c %a "$etc/lanjian-cloud.env") == 600 ]] || fail "the environment file is readable by others"
getent passwd lanjian-cloud >/dev/null || fail "no system user lanjian-cloud"
systemd-analyze verify "$unit" >"$work/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify")"
[[ -s $work/verify ]] && fail "systemd-analyze verify warns: $(cat "$work/verify")"

# The certificate where the environment file names it, readable by the service's group.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$etc/key.pem" -out "$etc/cert.pem" -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 || fail "no test certificate"
chgrp lanjian-cloud "$etc/key.pem" && chmod 640 "$etc/key.pem"

# systemd runs the unit where it is the system's init (PID 1); elsewhere (a container) the test
# does what the unit asks: the state folder, the user, the environment, the program.
if [[ $(cat /proc/1/comm) == systemd ]]; then
  echo "note: systemd is PID 1 here, yet the unit is run by hand like everywhere else"
fi
prop() { sed -n "s/^$1=//p" "$unit"; }
[[ $(prop StateDirectory) == lanjian-cloud && $(prop User) == lanjian-cloud ]] ||
  fail "the unit's user or state folder changed; update the test"
install -d -m "$(prop StateDirectoryMode)" -o lanjian-cloud -g lanjian-cloud "$state"
mapfile -t unit_env < <(prop Environment)
mapfile -t file_env < <(grep -E '^[A-Z_]+=' "$etc/lanjian-cloud.env")
exec_start=$(prop ExecStart)
# A flag wins over the environment: a free loopback port instead of the file's listen address.
(cd "$state" && umask "$(prop UMask)" &&
  exec setpriv --reuid=lanjian-cloud --regid=lanjian-cloud --init-groups --no-new-privs \
    env -i "${unit_env[@]}" "${file_env[@]}" $exec_start --listen 127.0.0.1:0) \
  >"$work/out" 2>"$work/err" &
pid=$!
port=""
for ((i = 0; i < LIMIT * 10; ++i)); do
  port=$(sed -n 's|^listening on https://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out")
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the service ended: $(cat "$work/err")"
  sleep 0.1
done
[[ -n $port ]] || fail "the service did not start: $(cat "$work/err")"

post() {
  curl -sS --cacert "$etc/cert.pem" -H 'Content-Type: application/json' -d "$2" \
    -o "$work/body" -w '%{http_code}' "https://127.0.0.1:$port$1"
}
[[ $(post /api/register '{"name":"installed.learner","password":"correct horse 1"}') == 200 ]] ||
  fail "registering through the installed service: $(cat "$work/body")"
[[ -f $state/cloud.db ]] || fail "the store is not in the state folder"
[[ $(stat -c %U:%a "$state/cloud.db") == lanjian-cloud:600 ]] || fail "the store is $(stat -c %U:%a "$state/cloud.db")"
listed=$(setpriv --reuid=lanjian-cloud --regid=lanjian-cloud --init-groups \
  lanjian-cloud users --db "sqlite:$state/cloud.db") || fail "lanjian-cloud users failed"
grep -qP '\tinstalled\.learner\tactive$' <<<"$listed" || fail "the account is not listed: $listed"
kill -TERM "$pid"
wait "$pid"
status=$?
pid=""
(( status == 0 )) || fail "the service ended with status $status on SIGTERM: $(cat "$work/err")"

# --- purged ------------------------------------------------------------------------------------
rm -f "$etc/cert.pem" "$etc/key.pem"
apt_get purge lanjian-cloud
installed=gone-but-clean-up
for p in /usr/bin/lanjian-cloud "$unit" /usr/lib/sysusers.d/lanjian-cloud.conf "$etc/lanjian-cloud.env" \
         /usr/share/doc/lanjian-cloud; do
  [[ -e $p ]] && fail "$p is left after purge"
done
[[ -f $state/cloud.db ]] || fail "purging removed the learners' store"
echo "ok: lanjian-cloud installed, run as its unit runs it, and purged"
