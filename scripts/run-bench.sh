#!/usr/bin/env bash
# Runs every benchmark built in the given (optimised) build directory and
# prints its figures. Benchmarks never fail a build; they only report.
# Usage: scripts/run-bench.sh <build-dir>
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/run-bench.sh <build-dir>}
build=$(cd "$build" && pwd)

run() {
  local name=$1
  shift
  if [ -x "$build/bench/$name" ]; then
    echo "== $name"
    "$@" || echo "($name ended with status $?)"
    echo
  fi
}

run bridge_bench "$build/bench/bridge_bench" "$build" "$(pwd)"
run snapshot_bench "$build/bench/snapshot_bench"
run fetch_bench "$build/bench/fetch_bench"
# The window needs a display of its own.
run window_memory tests/desktop/with-display.sh "$build/bench/window_memory" "$build" "$(pwd)"
run startup_bench tests/desktop/with-display.sh "$build/bench/startup_bench" "$build" "$(pwd)"
run memory_in_use tests/desktop/with-display.sh "$build/bench/memory_in_use" "$build" "$(pwd)"
