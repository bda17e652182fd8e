#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs a local cluster on
# loopback in the foreground: the bootstrap node on UDP port 51820. Every
# line a node prints is shown prefixed with the node's name; Ctrl+C stops
# the cluster, and every node is stopped when any of them ends.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

bash scripts/setup.sh

programs=(server)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target "${programs[@]}"

bootstrap_port=51820
bootstrap_addr="/ip4/127.0.0.1/udp/${bootstrap_port}/quic-v1"

names=()
pids=()

stop_all() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_node NAME PROGRAM [ARGS...]: runs one node in the background, its
# standard output and error shown line by line as "[NAME] <line>".
start_node() {
  local name=$1
  shift
  "$@" > >(sed -u "s/^/[$name] /") 2>&1 &
  names+=("$name")
  pids+=("$!")
}

start_node bootstrap build/server --listen-addr 127.0.0.1 --port "$bootstrap_port"
echo "[demo] bootstrap node at $bootstrap_addr; Ctrl+C stops the cluster"

# Runs until Ctrl+C, or until one node ends by itself.
status=0
wait -n "${pids[@]}" || status=$?
for i in "${!pids[@]}"; do
  if ! kill -0 "${pids[$i]}" 2>/dev/null; then echo "[demo] ${names[$i]} ended (status $status); stopping the cluster"; fi
done
exit "$status"
