#!/usr/bin/env bash
# The local run keeps the service up however the client ends: a client that
# crashes leaves the service answering, and only ending the script stops it
# (a background job ignores SIGINT, so the test ends it with SIGTERM).
# Usage: run_built_test.sh SOURCE_DIR SERVICE_BINARY
set -uo pipefail
src=$1
service=$2
work=$(mktemp -d)
runner=""
cleanup() {
  [ -n "$runner" ] && kill "$runner" 2>/dev/null
  pkill -f -- "--data $work/data" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- script output:"; cat "$work/out"; exit 1; }

mkdir -p "$work/build/service" "$work/build/src"
ln -s "$service" "$work/build/service/parlune-service"
# A client that crashes at once.
printf '#!/bin/sh\necho client started\nkill -SEGV $$\n' >"$work/build/src/parlune"
chmod +x "$work/build/src/parlune"

port=$(( 20000 + RANDOM % 20000 ))
PL_SERVICE_DATA="$work/data" PL_SERVICE_LISTEN="127.0.0.1:$port" \
  "$src/scripts/run-built" "$work/build" </dev/null >"$work/out" 2>&1 &
runner=$!

for _ in $(seq 300); do
  grep -q 'Ctrl-C stops it' "$work/out" && break
  kill -0 "$runner" 2>/dev/null || fail "the script ended when the client crashed"
  sleep 0.1
done
grep -q 'client started' "$work/out" || fail "the client never ran"
grep -q 'The client ended with status' "$work/out" || fail "the crash went unreported"
sleep 0.5
kill -0 "$runner" 2>/dev/null || fail "the script ended when the client crashed"
code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/data/ca.pem" "https://localhost:$port/status")
[ "$code" = 200 ] || fail "the service stopped answering after the client crashed (HTTP $code)"

kill -TERM "$runner"
for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
kill -0 "$runner" 2>/dev/null && fail "SIGTERM did not end the script"
pgrep -f -- "--data $work/data" >/dev/null && fail "the service outlived the script"
runner=""
echo "PASS"
