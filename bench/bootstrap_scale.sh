#!/usr/bin/env bash
# A bootstrap node holding many peers on loopback: a real `server`, dialed by
# PEERS DHT nodes of our own stack (bench_bootstrap_scale_client hold, spread
# over PROCS processes, each peer its own identity and endpoint). Reports the
# server's resident memory idle and with every peer connected and identified,
# KiB per connection, and how fast it still answers a new client's ping and
# FIND_NODE (bench_bootstrap_scale_client probe, each on a fresh stream).
#
# Usage: bash bench/bootstrap_scale.sh [build-dir] [peers] [processes]
#        (not part of the test suite; needs about 20 descriptors per 10 peers)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
peers=${2:-10000}
procs=${3:-10}
client="$build/bench_bootstrap_scale_client"
source bench/lib.sh
bench_require bootstrap_scale "$build" server bench_bootstrap_scale_client
bench_workdir SCALE_KEEP

wait_for() {  # seconds command...
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
identified() { grep -c '^\[BOOTSTRAP\] \[Identify\] Received from peer' "$work/server.log" || true; }

"$build/server" --listen-addr 127.0.0.1 --port 0 >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for 30 grep -q '^\[SERVER\] Listening on' "$work/server.log" || { echo "server did not start"; exit 1; }
peer_id=$(sed -n 's/^Local peer id: //p' "$work/server.log")
listen=$(sed -n 's/^\[SERVER\] Listening on //p' "$work/server.log" | head -1)
addr="$listen/p2p/$peer_id"
sleep 1
idle_rss=$(rss_kib "$server_pid")
probe_idle=$("$client" probe --bootstrap "$addr")

t0=$(date +%s.%N)
mkfifo "$work/hold"
exec 9<>"$work/hold"
per=$(((peers + procs - 1) / procs))
left=$peers
for i in $(seq "$procs"); do
  n=$((left < per ? left : per))
  [ "$n" -gt 0 ] || break
  left=$((left - n))
  "$client" hold --bootstrap "$addr" --peers "$n" <"$work/hold" >"$work/hold.$i.out" 2>"$work/hold.$i.err" &
  pids+=("$!")
done
for f in "$work"/hold.*.out; do
  wait_for 600 grep -q . "$f" || { echo "a holder did not finish dialing: $f"; exit 1; }
done
held=$(awk '{n += $2} END {print n}' "$work"/hold.*.out)
if grep -q '^incomplete' "$work"/hold.*.out; then echo "note: some peers did not connect: $(cat "$work"/hold.*.out | tr '\n' ' ')"; fi
wait_for 120 test "$(identified)" -ge "$peers" || true
connect_s=$(echo "$(date +%s.%N) - $t0" | bc)
sleep 5
full_rss=$(rss_kib "$server_pid")
probe_full=$("$client" probe --bootstrap "$addr")
ids=$(identified)
# What the server itself counts: connections made less those closed; the
# probes' connections count until the server sees them go.
made=$(grep -c '^\[SERVER\] ✓ Connection established' "$work/server.log" || true)
closed=$(grep -c '^\[SERVER\] ✗ Connection closed' "$work/server.log" || true)
open_now=$((made - closed))

python3 - "$peers" "$held" "$ids" "$idle_rss" "$full_rss" "$connect_s" "$probe_idle" "$probe_full" "$open_now" <<'PY'
import json, sys
peers, held, ids, idle, full = (int(v) for v in sys.argv[1:6])
connect_s = float(sys.argv[6])
idle_probe, full_probe = json.loads(sys.argv[7]), json.loads(sys.argv[8])
print(f"peers asked {peers}, connected {held}, identify reports on the server {ids} ({connect_s:.0f} s)")
print(f"connections open on the server: {int(sys.argv[9])}")
conns = max(int(sys.argv[9]), 1)
print(f"server RSS idle {idle / 1024:.1f} MiB, with the peers {full / 1024:.1f} MiB, "
      f"{(full - idle) / conns:.1f} KiB per open connection ({full / conns:.1f} KiB counting the idle node)")
print(f"{'new client':24}{'idle server':>14}{'with the peers':>16}")
for key in ("connect_ms", "ping_ms_median", "ping_ms_max", "find_node_ms_median", "find_node_ms_max", "closer_peers",
            "failed"):
    print(f"{key:24}{idle_probe.get(key, -1):>14}{full_probe.get(key, -1):>16}")
PY
