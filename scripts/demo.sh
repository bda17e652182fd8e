#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs a local cluster on
# loopback in the foreground: the bootstrap node on UDP port 51820, then four
# shard nodes of cluster "demo" (shards 0 to 3), one after another, and a
# file-seeding server sharing a small demo directory under build/. Every
# line a node prints is shown prefixed with the node's name; Ctrl+C stops
# the cluster, and every node is stopped when any of them ends.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

bash scripts/setup.sh

programs=(server tessivar quillon)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target "${programs[@]}"

bootstrap_port=51820
bootstrap_addr="/ip4/127.0.0.1/udp/${bootstrap_port}/quic-v1"

names=()
outputs=()  # the line prefixers; each ends when its node has closed its output
run_dir=$(mktemp -d)

stop_all() {
  trap - EXIT INT TERM
  local pid_file
  for pid_file in "$run_dir"/*.pid; do
    [ -e "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  # Every line a node wrote is shown before the script ends.
  for pid in "${outputs[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_node NAME PROGRAM [ARGS...]: runs one node in the background, its
# standard output and error shown line by line as "[NAME] <line>".
start_node() {
  local name=$1
  shift
  (
    echo "$BASHPID" > "$run_dir/$name.pid"
    exec "$@" 2>&1
  ) | sed -u "s/^/[$name] /" &
  names+=("$name")
  outputs+=("$!")
}

start_node bootstrap build/server --listen-addr 127.0.0.1 --port "$bootstrap_port"
echo "[demo] bootstrap node at $bootstrap_addr; Ctrl+C stops the cluster"

# The shard nodes dial the bootstrap node at once, so it must listen first.
for _ in $(seq 100); do
  ss -Hlun "sport = :${bootstrap_port}" | grep -q . && break
  sleep 0.1
done

# Each shard node looks up the other shards after its announcement and again
# at every refresh (every 10 s here, 60 s by default), so the nodes started
# first also learn of the later ones and every node sees the whole pipeline.
for shard in 0 1 2 3; do
  start_node "shard-$shard" build/tessivar --cluster demo --shard-id "$shard" --total-shards 4 \
    --refresh-interval 10 --bootstrap "$bootstrap_addr"
  sleep 2
done

# A few files for the file-seeding server: one small, one of several pieces.
share_dir=build/demo-share
mkdir -p "$share_dir"
printf 'Files in this directory are offered over /torrent/1.0.\n' > "$share_dir/README.txt"
seq 1 40000 > "$share_dir/numbers.txt"
start_node quillon build/quillon --bootstrap "$bootstrap_addr" --share-dir "$share_dir" --port 0
echo "[demo] quillon shares $share_dir"

# Runs until Ctrl+C, or until one node ends by itself.
status=0
wait -n "${outputs[@]}" || status=$?
for i in "${!outputs[@]}"; do
  if ! kill -0 "${outputs[$i]}" 2>/dev/null; then ended=${names[$i]}; fi
done
stop_all
echo "[demo] ${ended:-a node} ended (status $status); the cluster is stopped"
exit "$status"
