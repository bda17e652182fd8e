#!/usr/bin/env bash
# Soak of the whole cluster on loopback: a bootstrap node, a file-seeding
# server and four shard nodes (short refresh interval) under a steady mixed
# load from bench_soak_client (every command, file-list, metadata and piece
# requests, DHT gets, peers joining and leaving) for SOAK_SECONDS (600 by
# default). Every SOAK_SAMPLE seconds it records each process's resident
# memory, open descriptors and threads; it fails when a request failed, a
# process ended, or any of those figures keeps growing after warm-up.
#
# Usage: bash bench/soak.sh [build-dir]     (not part of the test suite)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${SOAK_SECONDS:-600}
sample=${SOAK_SAMPLE:-5}
warmup=${SOAK_WARMUP:-120}

# The programs listen on every interface and advertise what they find there;
# in a network namespace of our own only loopback exists.
if [ -z "${SOAK_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec unshare -rn env SOAK_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

source bench/lib.sh
bench_require soak "$build" server tessivar quillon bench_soak_client fake_llama_cli
bench_workdir SOAK_KEEP

wait_line() {  # file pattern
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "soak: no '$2' in $1"; cat "$1"; return 1
}

"$build/server" --listen-addr 127.0.0.1 --port 0 > "$work/server.log" 2>&1 &
pids+=($!); names=(server)
wait_line "$work/server.log" 'Listening on'
boot=$(grep -o '/ip4/127.0.0.1/udp/[1-9][0-9]*/quic-v1' "$work/server.log" | head -1)
boot_id=$(grep -o '^Local peer id: 12D3Koo[1-9A-HJ-NP-Za-km-z]*' "$work/server.log" | head -1 | cut -d' ' -f4)
bootstrap="$boot/p2p/$boot_id"

# A stand-in llama-cli and a model file, so that every inference request
# really starts a child process.
cp "$build/fake_llama_cli" "$work/llama-cli--echo"
shard_addrs=()
for shard in 0 1 2 3; do
  dir="$work/shard-$shard"
  mkdir -p "$dir/shards" "$dir/models_cache"
  head -c $((4 << 20)) /dev/urandom > "$dir/shards/shard-$shard.gguf"
  head -c 1024 /dev/urandom > "$dir/models_cache/soak-model.gguf"
  (cd "$dir" && LLAMA_CPP_CLI="$work/llama-cli--echo" exec "$build/tessivar" --cluster soak \
     --shard-id "$shard" --total-shards 4 --port 0 --refresh-interval 5 --shards-dir shards \
     --bootstrap "$bootstrap") > "$work/shard-$shard.log" 2>&1 &
  pids+=($!); names+=("shard-$shard")
  wait_line "$work/shard-$shard.log" 'Listening on: /ip4/127.0.0.1/udp/'
  addr=$(grep -o 'Listening on: /ip4/127.0.0.1/udp/[1-9][0-9]*/quic-v1' "$work/shard-$shard.log" | head -1 | cut -d' ' -f3)
  id=$(grep -o '^Peer ID: 12D3Koo[1-9A-HJ-NP-Za-km-z]*' "$work/shard-$shard.log" | head -1 | cut -d' ' -f3)
  shard_addrs+=(--shard "$addr/p2p/$id")
done

mkdir -p "$work/share"
for i in 1 2 3; do head -c $((i << 20)) /dev/urandom > "$work/share/file-$i.bin"; done
"$build/quillon" --bootstrap "$bootstrap" --share-dir "$work/share" --port 0 > "$work/quillon.log" 2>&1 &
pids+=($!); names+=(quillon)
wait_line "$work/quillon.log" 'Listening on: /ip4/127.0.0.1/udp/'
q_addr=$(grep -o 'Listening on: /ip4/127.0.0.1/udp/[1-9][0-9]*/quic-v1' "$work/quillon.log" | head -1 | cut -d' ' -f3)
q_id=$(grep -o '^Peer ID: 12D3Koo[1-9A-HJ-NP-Za-km-z]*' "$work/quillon.log" | head -1 | cut -d' ' -f3)

"$build/bench_soak_client" --bootstrap "$bootstrap" "${shard_addrs[@]}" --quillon "$q_addr/p2p/$q_id" \
  --cluster soak --total-shards 4 --seconds "$seconds" > "$work/client.log" 2> "$work/client.err" &
client=$!

samples="$work/samples.csv"
echo "t,name,rss_kib,fds,threads" > "$samples"
start=$(date +%s)
while kill -0 "$client" 2>/dev/null; do
  t=$(( $(date +%s) - start ))
  for i in "${!pids[@]}"; do
    p=${pids[$i]}
    if ! kill -0 "$p" 2>/dev/null; then
      echo "soak: ${names[$i]} ended"; tail -20 "$work/${names[$i]}.log"; exit 1
    fi
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status")
    threads=$(awk '/^Threads/ {print $2}' "/proc/$p/status")
    fds=$(ls "/proc/$p/fd" | wc -l)
    echo "$t,${names[$i]},$rss,$fds,$threads" >> "$samples"
  done
  sleep "$sample"
done
client_status=0
wait "$client" || client_status=$?
cat "$work/client.log"
[ -s "$work/client.err" ] && head -20 "$work/client.err"
[ -n "${SOAK_CSV:-}" ] && cp "$samples" "$SOAK_CSV"

# After warm-up, the rest is cut in halves: a figure whose peak in the second
# half is clearly above its peak in the first keeps growing.
growth=0
python3 - "$samples" "$warmup" <<'EOF' || growth=$?
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
warmup = int(sys.argv[2])
names = sorted({r["name"] for r in rows})
bad = False
print(f"{'process':10} {'rss@5min':>10} {'rss@end':>10} {'fds':>9} {'threads':>9}  (MiB; first/last after warm-up)")
for n in names:
    rs = [r for r in rows if r["name"] == n]
    after = [r for r in rs if int(r["t"]) >= warmup]
    if len(after) < 4:
        print(f"{n}: too few samples after warm-up"); bad = True; continue
    half = len(after) // 2
    first, second = after[:half], after[half:]
    def peak(part, key): return max(int(r[key]) for r in part)
    at5 = [r for r in rs if int(r["t"]) >= 300]
    rss5 = int(at5[0]["rss_kib"]) / 1024 if at5 else float("nan")
    print(f"{n:10} {rss5:10.1f} {int(rs[-1]['rss_kib'])/1024:10.1f} "
          f"{after[0]['fds']:>4}/{rs[-1]['fds']:<4} {after[0]['threads']:>4}/{rs[-1]['threads']:<4}")
    if peak(second, "rss_kib") > peak(first, "rss_kib") * 1.10 + 4096:
        print(f"soak: {n}: resident memory keeps growing ({peak(first,'rss_kib')} -> {peak(second,'rss_kib')} KiB)"); bad = True
    if peak(second, "fds") > peak(first, "fds") + 8:
        print(f"soak: {n}: open descriptors keep growing"); bad = True
    if peak(second, "threads") > peak(first, "threads") + 4:
        print(f"soak: {n}: threads keep growing"); bad = True
sys.exit(1 if bad else 0)
EOF
if [ "$client_status" -ne 0 ] || [ "$growth" -ne 0 ]; then
  echo "soak: FAILED"; exit 1
fi
echo "soak: passed"
