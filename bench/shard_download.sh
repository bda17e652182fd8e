#!/usr/bin/env bash
# One shard download on loopback, a real tessivar fetching from a seeding peer
# (the node's own file-serving code in the test process), beside the raw
# single-stream QUIC rate measured in the same run when bench_quic_transport
# is built. Reports MiB/s and the peak RSS (VmHWM) of downloader and seeder.
#
# Usage: bench/shard_download.sh [build-dir] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}

echo "== shard download, ${mib} MiB"
CORVANE_BENCH_MIB=$mib "$build/test_tessivar_program" --gtest_also_run_disabled_tests \
  --gtest_filter='TessivarDownload.DISABLED_Benchmark' | grep '^{'
if [[ -x "$build/bench_quic_transport" ]]; then
  echo "== raw QUIC, one stream"
  "$build/bench_quic_transport" --mib 256 --handshakes 10
fi
