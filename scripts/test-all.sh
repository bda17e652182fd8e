#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# unit and end-to-end tests (CTest), interop tests against a js-libp2p peer,
# and a short bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

bash scripts/setup.sh

# Compiler cache: the several builds below share most of their objects' inputs.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The js-libp2p peer of the interop tests, pinned by its lockfile.
if [ -f tests/interop/package-lock.json ]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi

# A real llama.cpp build and a tiny model (cached after the first run): every
# ctest run below then infers for real in its end-to-end test.
llama_paths=$(CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/build-llama.sh)
while IFS='=' read -r name value; do export "$name=$value"; done <<< "$llama_paths"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON "${launcher[@]}"
cmake --build build -j "$jobs"
# A Release build (-O3) must build too: optimisers raise warnings of their own.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON "${launcher[@]}"
cmake --build build-release -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Fuzz targets: libFuzzer needs clang. Each runs for a bounded time, first over
# its kept regression inputs.
# clang 16 is preferred: clang 14 cannot destroy libstdc++'s std::expected of a
# type with a non-trivial destructor (no conditionally trivial destructors).
fuzz_cxx=clang++
command -v clang++-16 >/dev/null 2>&1 && fuzz_cxx=clang++-16
if command -v "$fuzz_cxx" >/dev/null 2>&1 && ls tests/fuzz/*.cpp >/dev/null 2>&1; then
  CXX=$fuzz_cxx cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$(command -v "$fuzz_cxx")"
  cmake --build build-fuzz -j "$jobs"
  seconds=${FUZZ_SECONDS:-15}
  for bin in build-fuzz/fuzz_*; do
    name=${bin#build-fuzz/fuzz_}
    corpus=tests/fuzz/corpus/$name
    work=$(mktemp -d)
    echo "fuzz: $name for ${seconds}s"
    args=("$work")
    [ -d "$corpus" ] && args+=("$corpus")
    "$bin" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "${args[@]}" > "$work.log" 2>&1 || { tail -40 "$work.log"; echo "fuzz target $name failed"; exit 1; }
    rm -rf "$work" "$work.log"
  done
fi
echo "all tests passed"
