#!/usr/bin/env bash
# Builds and runs every test: the host build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded scenarios with ThreadSanitizer, and the phone's
# armhf build with its tests under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh all

jobs=$(nproc)
run_preset() {
  local preset=$1
  shift
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  "$@" ctest --preset "$preset" -j "$jobs"
}

run_preset host
# The thread sanitizer needs a fixed address-space layout on kernels with much mmap randomness.
run_preset host-tsan setarch "$(uname -m)" -R
run_preset armhf
echo "=== fuzz"
tools/fuzz-all.sh 20
echo "=== all tests passed"
