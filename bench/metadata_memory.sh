#!/usr/bin/env bash
# A shard node's memory for four of the largest metadata answers at once
# (four shard ids, 2^21 piece hashes each, about 142 MB of JSON apiece):
# peak resident memory (VmHWM) and what stays resident afterwards (VmRSS),
# for the node built here and, when given, another build of it side by side.
#
# Usage: bench/metadata_memory.sh [build-dir] [other-tessivar...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
for exe in "$PWD/$build/tessivar" "$@"; do
  CORVANE_BENCH_TESSIVAR=$exe "$build/test_tessivar_program" --gtest_also_run_disabled_tests \
    --gtest_filter='TessivarMetadataMemory.DISABLED_Benchmark' | grep '^{'
done
