#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on its seed corpus
# (tests/fuzz/corpus/<name>/). Usage: tools/fuzz-all.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
found=0
for target in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=${target##*/fuzz_}
  work=$(mktemp -d)
  cp -r "tests/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "=== fuzz $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work" 2>&1 | tail -4
  rm -rf "$work"
done
[ $found = 1 ] || echo "no fuzz targets"
