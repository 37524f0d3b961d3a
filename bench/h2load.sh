#!/usr/bin/env bash
# Throughput of /health on the public listener: HTTP/2 with prior knowledge
# (h2load, from Debian's nghttp2-client) beside HTTP/1.1 keep-alive (wrk, Debian's
# wrk). Loopback only, bounded in requests and time; not a test, figures to read.
#
#   bench/h2load.sh [path/to/quorvantis-relay]
#
# Environment: REQUESTS (h2load total, default 200000), CLIENTS (default 16),
# STREAMS (h2load concurrent streams per connection, default 10), THREADS
# (client threads, default 1: the machine is shared with the relay), DURATION
# (wrk seconds, default 10).
set -euo pipefail

binary="${1:-${QV_RELAY_BINARY:-build/release/quorvantis-relay}}"
requests="${REQUESTS:-200000}"
clients="${CLIENTS:-16}"
streams="${STREAMS:-10}"
threads="${THREADS:-1}"
duration="${DURATION:-10}"

for tool in h2load wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install nghttp2-client wrk)" >&2; exit 1; }
done
[[ -x "$binary" ]] || { echo "relay binary not found: $binary" >&2; exit 1; }

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
log="$(mktemp)"
QUORVANTIS_BIND="127.0.0.1:$port" "$binary" 2>"$log" &
relay=$!
trap 'kill -TERM "$relay" 2>/dev/null; wait "$relay" 2>/dev/null; rm -f "$log"' EXIT

for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  kill -0 "$relay" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.05
done
grep -q "listening on" "$log" || { echo "relay did not start" >&2; exit 1; }

url="http://127.0.0.1:$port/health"
echo "== HTTP/2 (h2c prior knowledge): h2load -n $requests -c $clients -m $streams -t $threads"
h2load -n "$requests" -c "$clients" -m "$streams" -t "$threads" "$url" | grep -E "^(finished|requests|status codes|traffic|time for request|req/s)"
echo
echo "== HTTP/1.1 keep-alive: wrk -c $clients -t $threads -d ${duration}s"
wrk -c "$clients" -t "$threads" -d "${duration}s" --latency "$url" | grep -vE "^\s*(50|75|90)%" 
