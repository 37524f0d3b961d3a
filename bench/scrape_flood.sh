#!/usr/bin/env bash
# A flood of /metrics scrapes on the metrics listener: scrapes a second and the
# relay's CPU seconds per thousand scrapes, answered from the cached rendering
# (the relay's own setting) beside a rendering per scrape (the cache turned off
# through the tests' QUORVANTIS_TEST_FRONT_LIMITS). Loopback only, bounded in
# requests; not a test, figures to read.
#
#   bench/scrape_flood.sh [path/to/quorvantis-relay]
#
# Environment: REQUESTS (h2load total, default 20000), CLIENTS (default 8).
set -euo pipefail

binary="${1:-${QV_RELAY_BINARY:-build/release/quorvantis-relay}}"
requests="${REQUESTS:-20000}"
clients="${CLIENTS:-8}"
command -v h2load >/dev/null || { echo "h2load is missing (apt-get install nghttp2-client)" >&2; exit 1; }
[[ -x "$binary" ]] || { echo "relay binary not found: $binary" >&2; exit 1; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) / t }' "/proc/$1/stat"; }

run() {
  local label="$1" limits="$2"
  local port metrics log relay before after
  port="$(free_port)"
  metrics="$(free_port)"
  log="$(mktemp)"
  QUORVANTIS_BIND="127.0.0.1:$port" QUORVANTIS_METRICS_BIND="127.0.0.1:$metrics" \
    QUORVANTIS_TEST_FRONT_LIMITS="$limits" "$binary" 2>"$log" &
  relay=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && break
    sleep 0.05
  done
  before="$(cpu_seconds "$relay")"
  local out
  out="$(h2load -n "$requests" -c "$clients" -m 1 "http://127.0.0.1:$metrics/metrics")"
  after="$(cpu_seconds "$relay")"
  kill -TERM "$relay"
  wait "$relay" || true
  rm -f "$log"
  echo "== $label"
  echo "$out" | grep -E "^finished in|^requests:|^status codes:"
  awk -v a="$after" -v b="$before" -v n="$requests" \
    'BEGIN { printf "relay CPU: %.2f s, %.0f ms per thousand scrapes\n", a - b, (a - b) * 1000 / (n / 1000) }'
}

run "cached rendering (at most one per 250 ms)" ""
run "one rendering per scrape" "metrics_cache_ms=0"
