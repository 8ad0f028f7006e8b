#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; after the runs it prints each
# measurement's ratio to its floor and the per-pixel costs, from the least CPU time of five
# repetitions. Extra arguments go to the benchmark program (for example
# --benchmark_filter=Blit).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target screen_bench frame_bench >/dev/null
build/host-release/bench/screen_bench --benchmark_repetitions=5 "$@"
# A whole frame and the start-up to the first frame, on the simulated panel.
build/host-release/bench/frame_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
