#!/usr/bin/env bash
# A bootstrap node (`server`) on loopback under a flood of QUIC Initials from
# many source ports (bench_quic_initial_flood), while a real client dials it
# every half second: handshake times during the flood and how much the
# node's log grew, and the node's resident memory at its peak over where it
# started. With a second build directory, its `server` runs the same flood
# right after, for a side-by-side figure.
#
# The attack "retry" floods with handshakes that answer the server's Retry
# (so that it takes their address for validated) and never finish, all from
# 127.0.0.1; the dialing client then comes from 127.0.0.2.
#
# Usage: bench/quic_initial_flood.sh [build-dir] [other-build-dir] [rate/s] [seconds] [initials|retry]
#   e.g. bench/quic_initial_flood.sh build /work/main/build 5000 15 retry
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-}
attack=${5:-initials}
if [[ "$attack" == retry ]]; then
  rate=${3:-5000}
  seconds=${4:-15}
  attack_args=(--answer-retry 1)
else
  rate=${3:-20000}
  seconds=${4:-20}
  attack_args=()
fi

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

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
  sleep 1
  start_size=$(stat -c %s "$log")
  start_rss=$(rss_kib "$pid")
  peak_file=$(mktemp)
  echo "$start_rss" >"$peak_file"
  (
    peak=$start_rss
    while kill -0 "$pid" 2>/dev/null; do
      now=$(rss_kib "$pid")
      if [[ "$now" -gt "$peak" ]]; then peak=$now; echo "$peak" >"$peak_file"; fi
      sleep 0.1
    done
  ) &
  sampler=$!
  result=$("$build/bench_quic_initial_flood" --port "$port" --rate "$rate" --seconds "$seconds" "${attack_args[@]}")
  end_size=$(stat -c %s "$log")
  peak_rss=$(cat "$peak_file")
  kill "$pid"
  wait "$pid" || true
  wait "$sampler" || true
  python3 - "$label" "$result" "$((end_size - start_size))" "$log" "$start_rss" "$peak_rss" "$attack" <<'PY'
import json, sys
label, r, grew, log = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
start_rss, peak_rss, attack = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
lines = sum(1 for _ in open(log, errors="replace"))
if attack == "retry":
    what = (f"{r['sent']} handshakes answering the Retry in {r['flood_s']:.1f} s ({r['rate_per_s']:.0f}/s, "
            f"{r['retries_answered']} Retries answered)")
else:
    what = (f"{r['sent']} Initials in {r['flood_s']:.1f} s ({r['rate_per_s']:.0f}/s, {r['distinct_initials']} distinct, "
            f"{r['initial_bytes']} bytes each)")
print(f"{label}: {what}; handshakes {r['handshakes_ok']}/{r['dials']} ok, {r['handshakes_within_1s']} within 1 s, "
      f"median {r['handshake_median_ms']:.0f} ms, max {r['handshake_max_ms']:.0f} ms; "
      f"memory {start_rss / 1024:.0f} MiB, peak {peak_rss / 1024:.0f} MiB (+{(peak_rss - start_rss) / 1024:.0f} MiB); "
      f"log grew {grew / 1024:.1f} KiB ({lines} lines in all)")
PY
  rm -f "$peak_file"
  rm -f "$log"
}

run_one "this build ($build)" "$build/server"
if [[ -n "$other" ]]; then
  run_one "other build ($other)" "$other/server"
fi
