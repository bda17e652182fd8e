#!/usr/bin/env bash
# Compares the file-seeding server's table build (read a file, cut it into
# 65,536-byte pieces, hash every piece and the info hash) with
# `openssl dgst -sha256` on the same 1 GiB file, in one run, from a warm page
# cache. Usage: bench/hashing_vs_openssl.sh [build-dir]
set -euo pipefail
build=${1:-build}
bench="$build/bench_torrent_hashing"
[ -x "$bench" ] || { echo "missing $bench; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/share"
file="$work/share/data.bin"
# Random content, so that nothing can shortcut the hashing.
{ openssl enc -aes-128-ctr -nosalt -pass pass:corvane -in /dev/zero 2>/dev/null || true; } | head -c $((1 << 30)) > "$file"
cat "$file" > /dev/null

best_openssl=
for _ in 1 2 3; do
  start=$(date +%s.%N)
  openssl dgst -sha256 "$file" > /dev/null
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  if [ -z "$best_openssl" ] || [ "$(echo "$t < $best_openssl" | bc -l)" = 1 ]; then best_openssl=$t; fi
done

table_json=$(CORVANE_BENCH_SHARE_DIR="$work/share" "$bench" --benchmark_filter=BM_FileTableBuild \
  --benchmark_repetitions=3 --benchmark_min_time=0.1 --benchmark_format=json 2>/dev/null | grep -v '^\[TORRENT\]')
best_table=$(echo "$table_json" | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print(min(b["real_time"] for b in runs) / 1000.0)')

mib=1024
openssl_rate=$(echo "$mib / $best_openssl" | bc -l)
table_rate=$(echo "$mib / $best_table" | bc -l)
printf 'openssl dgst -sha256: %.0f MiB/s (%.3f s for 1 GiB)\n' "$openssl_rate" "$best_openssl"
printf 'file table build:     %.0f MiB/s (%.3f s for 1 GiB)\n' "$table_rate" "$best_table"
printf 'ratio: %.2f of openssl (goal: at least 0.90)\n' "$(echo "$table_rate / $openssl_rate" | bc -l)"
