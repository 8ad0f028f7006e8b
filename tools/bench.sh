#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; after the runs it prints each
# measurement's ratio to its floor and the per-pixel costs, from the least CPU time of five
# repetitions. Extra arguments go to the benchmark program (for example
# --benchmark_filter=Blit).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target screen_bench >/dev/null
build/host-release/bench/screen_bench --benchmark_repetitions=5 "$@"
