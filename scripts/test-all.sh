#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# unit and end-to-end tests (CTest), interop tests against a js-libp2p peer,
# and a short bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# Each stage's wall time goes to the log, so a slow stage shows in CI output.
stage_start=$SECONDS
stage_done() { echo "stage $1: $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

bash scripts/setup.sh
stage_done setup

# Compiler cache: the several builds below share most of their objects' inputs.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths below the checkout count as relative, so clones elsewhere share the cache.
export CCACHE_BASEDIR="$PWD"
# Files compiled with a precompiled header are cached only with this
# sloppiness (CMake passes it too when it sees ccache as the launcher).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# The js-libp2p peer of the interop tests, pinned by its lockfile.
if [ -f tests/interop/package-lock.json ]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi
stage_done npm

# A real llama.cpp build and a tiny model (cached after the first run): every
# ctest run below then infers for real in its end-to-end test.
llama_paths=$(CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/build-llama.sh)
while IFS='=' read -r name value; do export "$name=$value"; done <<< "$llama_paths"
stage_done llama.cpp

# The build a user gets by default (cmake without options: -O3 with debug
# information), with warnings as errors: it is also the optimised build whose
# optimiser warnings must not appear.
cmake -S . -B build -G Ninja -DCORVANE_WERROR=ON "${launcher[@]}"
cmake --build build -j "$jobs"
stage_done build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
stage_done tests

# --- Sanitizers -------------------------------------------------------------
# The unit and end-to-end tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the network stack's tests (QUIC, the swarm
# and its connections, request-response, Kademlia, relay, the programs' own
# end-to-end tests) under ThreadSanitizer. The programs those tests start are
# built with the same sanitizer and inherit its options from the test; every
# process writes its reports into the build's sanitizer-logs/, and any file
# there fails the run, even a report of a child whose exit status no test
# looked at. The interop tests (the js peer) and fuzz targets are left out.
# Usage: sanitizer_stage <name> <build dir> <cmake option> <folders> <command prefix...> -- <ctest selection...>
# <folders>: the folders of tests/unit whose test binaries the stage builds,
# a regular expression (!<expression>: those that do not match it); each
# binary's tests carry its folder's name as their label, so this is the
# ctest selection's -L (or -LE) expression.
sanitizer_stage() {
  local name=$1 build=$2 option=$3 folders=$4
  shift 4
  local prefix=()
  while [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  local start=$SECONDS
  # -Og builds in about two thirds of -O1's time under the sanitizers and
  # keeps reports readable; line tables (-g1) are all the reports' stacks
  # need, at a good part less compile time than -g. The benchmarks are not run.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCORVANE_WERROR=ON "-D$option=ON" "${launcher[@]}"
  # Only what the selected tests run: their binaries, the programs and the
  # test helpers. A binary left unbuilt stands in CTest as one unlabelled
  # test named <binary>_NOT_BUILT, which the selection must leave out.
  local targets=() dir folder match
  for dir in tests/unit/*/; do
    folder=$(basename "$dir")
    match=0
    [[ $folder =~ ${folders#!} ]] && match=1
    [[ $folders == !* ]] && match=$((1 - match))
    [ "$match" = 1 ] && compgen -G "$dir*.cpp" >/dev/null && targets+=("test_$folder")
  done
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" tessivar server quillon fake_llama_cli
  echo "$name: build took $((SECONDS - start)) s"
  local logs="$build/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  start=$SECONDS
  local status=0
  # Sanitized processes are slower and heavier: half as many at once as the
  # machine has cores (at least two: most tests wait on the network or on
  # their child processes more than they compute).
  local test_jobs=$(( (jobs + 1) / 2 ))
  [ "$test_jobs" -lt 2 ] && test_jobs=2
  "${prefix[@]}" ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "$@" || status=$?
  echo "$name: tests took $((SECONDS - start)) s"
  if compgen -G "$logs/*" >/dev/null; then
    for f in "$logs"/*; do echo "--- $f"; cat "$f"; done
    echo "$name: sanitizer reports above"
    return 1
  fi
  return "$status"
}
# CORVANE_SANITIZERS=0 skips both stages (a quicker local run).
if [ "${CORVANE_SANITIZERS:-1}" != 0 ]; then
  sanitizer_files=$PWD/tests/sanitizers
  asan_logs=$PWD/build-asan/sanitizer-logs
  # alloc_dealloc_mismatch=0: Asio 1.22 recycles coroutine frames through its
  # own allocator, which frees with a different operator delete than the one
  # ASan saw allocate; the memory is handled correctly, the check is false.
  sanitizer_stage asan build-asan CORVANE_SANITIZE '!^interop_' env \
    ASAN_OPTIONS="halt_on_error=1:exitcode=86:alloc_dealloc_mismatch=0:log_path=$asan_logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$asan_logs/ubsan" \
    LSAN_OPTIONS="suppressions=$sanitizer_files/lsan.supp" \
    -- -LE '^interop_' -E '_NOT_BUILT$'
  # setarch -R: ThreadSanitizer maps its shadow memory at fixed addresses, which
  # kernels that randomise more address bits than it knows of break.
  tsan_logs=$PWD/build-tsan/sanitizer-logs
  # Left out under ThreadSanitizer, whose slowdown (5 to 15 times) their
  # timing does not allow for:
  # - TessivarDownload.TheShardComesFromThePeerThatAskedForIt counts exactly one
  #   request per piece, but slowed down a piece request times out and the
  #   download rightly asks for it again;
  # - TessivarProgram.HugeRequestsWriteABoundedLog sends requests of several
  #   MB, which the slowed-down node does not answer within the client's
  #   request time-out.
  # Both run in every other stage.
  tsan_labels='^(p2p_quic|p2p_swarm|p2p_swarm_quic|p2p_protocols|kad|kad_quic|relay|server|quillon_program|tessivar_program)$'
  sanitizer_stage tsan build-tsan CORVANE_TSAN "$tsan_labels" env \
    TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:log_path=$tsan_logs/tsan:suppressions=$sanitizer_files/tsan.supp" \
    setarch "$(uname -m)" -R \
    -- -L "$tsan_labels" \
    -E '^(TessivarDownload\.TheShardComesFromThePeerThatAskedForIt|TessivarProgram\.HugeRequestsWriteABoundedLog)$'
  stage_done sanitizers
fi

# Fuzz targets: libFuzzer needs clang. Each runs for a bounded time, first over
# its kept regression inputs.
# clang 16 is preferred: clang 14 cannot destroy libstdc++'s std::expected of a
# type with a non-trivial destructor (no conditionally trivial destructors).
fuzz_cxx=clang++
command -v clang++-16 >/dev/null 2>&1 && fuzz_cxx=clang++-16
if command -v "$fuzz_cxx" >/dev/null 2>&1 && ls tests/fuzz/*.cpp >/dev/null 2>&1; then
  # -O1 with line tables, as the sanitizer builds: the fuzzers' speed is in
  # their instrumentation, not in the optimiser.
  CXX=$fuzz_cxx cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_COMPILER="$(command -v "$fuzz_cxx")" "${launcher[@]}"
  cmake --build build-fuzz -j "$jobs"
  stage_done fuzz-build
  seconds=${FUZZ_SECONDS:-15}
  # One target per core at a time: each fuzzer runs on one thread.
  fuzz_one() {
    local bin=$1 name=${1#build-fuzz/fuzz_} work
    local corpus=tests/fuzz/corpus/$name
    work=$(mktemp -d)
    echo "fuzz: $name for ${seconds}s"
    local args=("$work")
    [ -d "$corpus" ] && args+=("$corpus")
    if ! "$bin" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "${args[@]}" > "$work.log" 2>&1; then
      tail -40 "$work.log"
      echo "fuzz target $name failed"
      return 1
    fi
    rm -rf "$work" "$work.log"
  }
  fuzz_status=0
  running=0
  for bin in build-fuzz/fuzz_*; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || fuzz_status=1
      running=$((running - 1))
    fi
    fuzz_one "$bin" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || fuzz_status=1
    running=$((running - 1))
  done
  [ "$fuzz_status" = 0 ] || exit 1
  stage_done fuzz
fi
echo "all tests passed"
