#!/usr/bin/env bash
# Shard downloads on loopback, each to a real tessivar, beside the raw
# single-stream QUIC rate measured in the same run (when bench_quic_transport
# is built):
#  - from a real tessivar and from a real quillon, through a forwarding peer
#    of the test process that sends "LOAD_SHARD" and relays the node's
#    "/torrent/1.0" streams to the seeder (no seeding program sends commands);
#  - from a seeding peer in the test process that serves with the node's own
#    file-serving code, without the forwarder's hop;
#  - a smaller shard from a real tessivar over a clean link and through a
#    relay that loses 5 %, duplicates 1 %, reorders and adds 20 ms each way.
# Each line reports MiB/s and the peak RSS (VmHWM) of the downloader and the
# seeder (for the in-process seeder and the forwarder: the test process).
#
# Usage: bench/shard_download.sh [build-dir] [MiB] [lossy-MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
lossy_mib=${3:-32}

program_download() {  # seeder link MiB
  CORVANE_BENCH_SEEDER=$1 CORVANE_BENCH_LINK=$2 CORVANE_BENCH_MIB=$3 "$build/test_tessivar_program" \
    --gtest_also_run_disabled_tests --gtest_filter='TessivarDownloadFromProgram.DISABLED_Benchmark' | grep '^{'
}

if [[ -x "$build/bench_quic_transport" ]]; then
  echo "== raw QUIC, one stream (and 16 streams)"
  "$build/bench_quic_transport" --mib 256 --handshakes 10
fi
echo "== ${mib} MiB from a real tessivar, through the forwarder"
program_download tessivar clean "$mib"
echo "== ${mib} MiB from a real quillon, through the forwarder"
program_download quillon clean "$mib"
echo "== ${mib} MiB from an in-process seeder, no forwarder"
CORVANE_BENCH_MIB=$mib "$build/test_tessivar_program" --gtest_also_run_disabled_tests \
  --gtest_filter='TessivarDownload.DISABLED_Benchmark' | grep '^{'
echo "== ${lossy_mib} MiB from a real tessivar: clean link, then the lossy relay"
program_download tessivar clean "$lossy_mib"
program_download tessivar lossy "$lossy_mib"
