#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; after the runs it prints each
# measurement's ratio to its floor and the per-pixel costs, from the least CPU time of five
# repetitions. Extra arguments go to the benchmark program (for example
# --benchmark_filter=Blit).
#
# tools/bench.sh --arm instead counts the phone's instructions: the armhf benchmark under
# qemu-arm with the counting plugin, one "ratio NAME VALUE" line per measure (see
# bench/arm_bench.cpp; further arguments go to it), on qemu's CPU with NEON and then on a
# Cortex-A9 without it. The counts are exact, so one run is enough.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --arm ]; then
  shift
  cmake --preset host-release >/dev/null
  cmake --build --preset host-release --target insn_count >/dev/null
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf --target arm_bench >/dev/null
  counter=$(mktemp)
  trap 'rm -f "$counter"' EXIT
  qemu-arm -plugin "build/host-release/bench/libinsn_count.so,counter=$counter" \
    build/armhf/bench/arm_bench --counter "$counter" "$@"
  # Once more on a Cortex-A9 without NEON, as the Tegra before the low-power cluster was:
  # the screen's plain loops, pixman's and the C library's paths without NEON
  # ("ratio arm_*_scalar_vs_...").
  QEMU_CPU=cortex-a9,neon=off qemu-arm -plugin "build/host-release/bench/libinsn_count.so,counter=$counter" \
    build/armhf/bench/arm_bench --counter "$counter" "$@"
  exit
fi
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target screen_bench frame_bench >/dev/null
build/host-release/bench/screen_bench --benchmark_repetitions=5 "$@"
# A whole frame and the start-up to the first frame, on the simulated panel.
build/host-release/bench/frame_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
