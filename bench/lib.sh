# Shared by the bench scripts that run our programs on loopback; source it.

# bench_require NAME BUILD EXE...: stops the script when a program is not built.
bench_require() {
  local name=$1 build=$2
  shift 2
  for exe in "$@"; do
    [ -x "$build/$exe" ] || { echo "$name: $build/$exe is missing (build it first)"; exit 2; }
  done
}

# bench_workdir KEEP_VARIABLE: sets $work (a fresh directory) and $pids (the
# processes to end); on exit every process in $pids is killed and $work is
# removed unless the named variable is set.
bench_workdir() {
  bench_keep_variable=$1
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${!bench_keep_variable:-}" ] || rm -rf "$work"
}
