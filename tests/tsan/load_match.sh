#!/usr/bin/env bash
# The match load generator against the ThreadSanitizer relay:
#   tests/tsan/load_match.sh BUILD_DIR SECONDS
# Starts the relay of BUILD_DIR on a free loopback port with TSAN_OPTIONS as given
# (make test-tsan sets log_path, so reports land in files), runs plain and
# reliable matches for SECONDS in total, stops the relay with SIGTERM and fails if
# the load generator or the relay failed.
set -euo pipefail
build=$1 seconds=$2
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
QUORVANTIS_BIND=127.0.0.1:$port QUORVANTIS_ORIGINS=http://load.invalid "$build/quorvantis-relay" 2>"$log" &
relay=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$log" && break
  kill -0 $relay 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.1
done
half=$(( seconds / 2 ))
status=0
"$build/load_match" --port "$port" --pid $relay --mode both --rooms 8 --players 4 --rate 10 \
  --seconds "$half" --warmup 1 --threads 1 || status=$?
kill -TERM $relay
wait $relay || { echo "relay exit status $?"; status=1; }
exit $status
