#!/usr/bin/env bash
# Our QUIC endpoint against js-libp2p, in one run on this machine: MiB/s over
# one and over 16 streams (and the CPU seconds both ends spent per GiB), new connections per second (one dialer, and 16
# dialers with identities and sockets of their own side by side) and the idle
# RSS of one node process, side by side.
#
# Usage: bench/quic_vs_js.sh [build-dir] [MiB] [handshakes]
# Needs the build (bench_quic_transport) and tests/interop/node_modules.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-256}
handshakes=${3:-200}

ours=$("$build/bench_quic_transport" --mib "$mib" --handshakes "$handshakes")
js=$(cd tests/interop && node bench.mjs --mib "$mib" --handshakes "$handshakes")

# Idle RSS of one of our nodes: a listening transport with nothing to do.
coproc IDLE { "$build/bench_quic_transport" --idle; }
read -r _ready _addr <&"${IDLE[0]}"
sleep 1
ours_rss=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$IDLE_PID/status")
echo quit >&"${IDLE[1]}"
wait "$IDLE_PID" || true

python3 - "$ours" "$js" "$ours_rss" <<'PY'
import json, sys
ours, js, rss = json.loads(sys.argv[1]), json.loads(sys.argv[2]), float(sys.argv[3])
ours["idle_rss_mib"] = rss
rows = [("one stream, MiB/s", "one_stream_mib_s", True),
        ("one stream, CPU s/GiB", "one_stream_cpu_s_gib", False),
        ("16 streams, MiB/s", "sixteen_streams_mib_s", True),
        ("16 streams, CPU s/GiB", "sixteen_streams_cpu_s_gib", False),
        ("sequential connections/s", "sequential_conn_s", True),
        ("16 dialers, connections/s", "parallel_conn_s", True),
        ("idle RSS per node, MiB", "idle_rss_mib", False)]
print(f"{'':28}{'ours':>10}{'js-libp2p':>12}{'ratio':>9}")
for name, key, higher in rows:
    a, b = ours[key], js[key]
    ratio = a / b if higher else b / a
    p = 2 if "CPU" in name else 1
    print(f"{name:28}{a:>10.{p}f}{b:>12.{p}f}{ratio:>8.1f}x")
if not ours.get("ok", True):
    print("warning: some of our transfers or dials failed")
if js.get("refused_dials", 0):
    print(f"note: the js listener refused {js['refused_dials']} dials; they were retried and count in its time")
PY
