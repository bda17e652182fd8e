#!/usr/bin/env bash
# A bootstrap node (`server`) on loopback under a flood of QUIC Initials from
# many source ports (bench_quic_initial_flood), while a real client dials it
# every half second: handshake times during the flood and how much the
# node's log grew. With a second build directory, its `server` runs the same
# flood right after, for a side-by-side figure.
#
# Usage: bench/quic_initial_flood.sh [build-dir] [other-build-dir] [rate/s] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-}
rate=${3:-20000}
seconds=${4:-20}

free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

run_one() {
  local label=$1 server_exe=$2 port log pid start_size result end_size
  port=$(free_udp_port)
  log=$(mktemp)
  "$server_exe" --listen-addr 127.0.0.1 --port "$port" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q "Bootstrap node started" "$log" && break
    sleep 0.1
  done
  start_size=$(stat -c %s "$log")
  result=$("$build/bench_quic_initial_flood" --port "$port" --rate "$rate" --seconds "$seconds")
  end_size=$(stat -c %s "$log")
  kill "$pid"
  wait "$pid" || true
  python3 - "$label" "$result" "$((end_size - start_size))" "$log" <<'PY'
import json, sys
label, r, grew, log = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lines = sum(1 for _ in open(log, errors="replace"))
print(f"{label}: {r['sent']} Initials in {r['flood_s']:.1f} s ({r['rate_per_s']:.0f}/s, {r['distinct_initials']} distinct, "
      f"{r['initial_bytes']} bytes each); handshakes {r['handshakes_ok']}/{r['dials']} ok, "
      f"median {r['handshake_median_ms']:.0f} ms, max {r['handshake_max_ms']:.0f} ms; "
      f"log grew {grew / 1024:.1f} KiB ({lines} lines in all)")
PY
  rm -f "$log"
}

run_one "this build ($build)" "$build/server"
if [[ -n "$other" ]]; then
  run_one "other build ($other)" "$other/server"
fi
