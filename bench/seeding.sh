#!/usr/bin/env bash
# The seeding side of shard transfers, ours beside another build (by default
# the main branch's) in one run:
#  - a shard node's first RequestMetadata for a 20 GiB sparse shard: time to
#    the answer (goal: within the 10 s request time-out) and the commands it
#    answered meanwhile;
#  - the file-seeding server sharing 4 GiB of sparse files: start-up time,
#    then peak and current resident memory (VmHWM, VmRSS; goal: under
#    64 MiB) after serving metadata and 2,000 pieces spread over one file.
#
# Usage: bench/seeding.sh [build-dir] [other-build-dir]
# SHARD_GIB and SHARE_GIB change the sizes. Sparse files take no disk space.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
other=$(realpath "${2:-/work/main/build}")
shard_gib=${SHARD_GIB:-20}
share_gib=${SHARE_GIB:-4}
client="$build/bench_seeding_client"
[ -x "$client" ] || { echo "missing $client; build first" >&2; exit 1; }

work=$(mktemp -d "$build/seeding-bench.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

info_hash() {  # name size
  python3 -c 'import hashlib,struct,sys; print(hashlib.sha256(sys.argv[1].encode()+struct.pack("<Q",int(sys.argv[2]))).hexdigest())' "$1" "$2"
}

# Starts "$@" with its output in $work/out; waits for its peer id and
# loopback address (line prefix $listen_prefix); sets pid, peer, addr.
start_program() {
  local listen_prefix=$1; shift
  : > "$work/out"
  started_at=$(date +%s.%N)
  "$@" > "$work/out" 2> "$work/err" &
  pid=$!
  for _ in $(seq 1 1200); do
    peer=$(sed -n 's/^Peer ID: //p' "$work/out" | head -1)
    addr=$(sed -n "s|^$listen_prefix\(/ip4/127.0.0.1/.*\)|\1|p" "$work/out" | head -1)
    [ -n "$peer" ] && [ -n "$addr" ] && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; return 1; }
    sleep 0.1
  done
  echo "the program did not start" >&2
  return 1
}

stop_program() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

memory_mib() {  # field
  awk -v f="$1:" '$1 == f {printf "%.1f", $2 / 1024}' "/proc/$pid/status"
}

shard_dir="$work/shards"
mkdir "$shard_dir"
shard_size=$((shard_gib << 30))
truncate -s "$shard_size" "$shard_dir/shard-0.gguf"
shard_hash=$(info_hash shard-0.gguf "$shard_size")

share_dir="$work/share"
mkdir "$share_dir"
for i in $(seq 1 "$share_gib"); do truncate -s 1G "$share_dir/file-$i.bin"; done
file_hash=$(info_hash file-1.bin $((1 << 30)))

declare -A results
for side in ours other; do
  if [ "$side" = ours ]; then bin=$build; else bin=$other; fi
  if [ ! -x "$bin/tessivar" ] || [ ! -x "$bin/quillon" ]; then
    echo "skipping $side: no tessivar/quillon in $bin" >&2
    continue
  fi

  start_program "\[LISTEN\] Listening on: " env -u LLAMA_SHARD_ID -u LLAMA_TOTAL_SHARDS -u LLAMA_SHARDS_DIR \
    "$bin/tessivar" --shard-id 1 --total-shards 4 --bootstrap "" --shards-dir "$shard_dir" --cluster bench
  results[$side.tessivar]=$("$client" "$peer" "$addr" metadata "$shard_hash" || echo '{"error":"client failed"}')
  results[$side.tessivar_hwm]=$(memory_mib VmHWM)
  stop_program

  start_program "\[TORRENT\] Listening on: " "$bin/quillon" --bootstrap "" --share-dir "$share_dir" --port 0
  until grep -q "Quillon started" "$work/out"; do sleep 0.1; done
  results[$side.quillon_start_s]=$(python3 -c "print(round($(date +%s.%N) - $started_at, 1))")
  results[$side.quillon]=$("$client" "$peer" "$addr" pieces "$file_hash" 2000 || echo '{"error":"client failed"}')
  results[$side.quillon_hwm]=$(memory_mib VmHWM)
  results[$side.quillon_rss]=$(memory_mib VmRSS)
  stop_program
done

echo "processors: $(nproc); shard: $shard_gib GiB sparse; share: $share_gib x 1 GiB sparse"
for side in ours other; do
  [ -n "${results[$side.tessivar]:-}" ] || continue
  label=$side; [ "$side" = other ] && label="other ($other)"
  echo "== $label"
  echo "tessivar first RequestMetadata: ${results[$side.tessivar]}  (peak RSS ${results[$side.tessivar_hwm]} MiB)"
  echo "quillon: start-up ${results[$side.quillon_start_s]} s; pieces ${results[$side.quillon]};" \
       "VmHWM ${results[$side.quillon_hwm]} MiB, VmRSS ${results[$side.quillon_rss]} MiB"
done
echo "goals: metadata answered within 10000 ms with commands answered meanwhile; quillon VmHWM and VmRSS under 64 MiB"
