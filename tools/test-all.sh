#!/usr/bin/env bash
# Builds and runs every test: the host build with AddressSanitizer and
# UndefinedBehaviorSanitizer and the swarm on it, the threaded scenarios with
# ThreadSanitizer, the phone's armhf build with its tests under qemu-arm, and the system
# test of that build on an ARM Linux kernel under qemu-system-arm.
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
# Random handsets, seeds 1 to 4000 (about a minute and a half on two cores), each run
# checked against the system's invariants. Its last line: "swarm: N passed, 0 failed".
echo "=== swarm"
build/host/swarm/swarm --from 1 --seeds 4000 --jobs "$jobs"
# The thread sanitizer needs a fixed address-space layout on kernels with much mmap randomness.
run_preset host-tsan setarch "$(uname -m)" -R
run_preset armhf
# The same armhf build booted on an ARM Linux kernel, one scenario per boot, two at a time.
echo "=== system"
ctest --preset system -j 2
echo "=== fuzz"
tools/fuzz-all.sh 20
echo "=== all tests passed"
