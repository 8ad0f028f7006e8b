#!/usr/bin/env bash
# Builds and runs every test: the host build with AddressSanitizer and
# UndefinedBehaviorSanitizer and the swarm on it, the threaded scenarios with
# ThreadSanitizer, the phone's armhf build with its tests under qemu-arm on a Cortex-A9
# with and without NEON, and the system test of that build on an ARM Linux kernel under
# qemu-system-arm, each scenario also under the system calls of the phone's kernel
# generation.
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
# Random handsets, seeds 1 to 4000 (about five minutes on two cores), each run
# checked against the system's invariants. Its last line: "swarm: N passed, 0 failed".
echo "=== swarm"
build/host/swarm/swarm --from 1 --seeds 4000 --jobs "$jobs"
# The thread sanitizer needs a fixed address-space layout on kernels with much mmap randomness.
run_preset host-tsan setarch "$(uname -m)" -R
# The phone's tests on the Tegras' Cortex-A9, with NEON and without it (as the one before
# the low-power cluster): the screen takes its NEON loops on the first, its plain loops on
# the second, and nothing else may need NEON.
run_preset armhf env QEMU_CPU=cortex-a9
echo "=== armhf on a Cortex-A9 without NEON"
QEMU_CPU=cortex-a9,neon=off ctest --preset armhf -j "$jobs"
# The same armhf build booted on an ARM Linux kernel, one scenario per boot, two at a time;
# system.era.NAME runs each under a filter refusing the calls 3.x kernels lack.
echo "=== system"
ctest --preset system -j 2
echo "=== fuzz"
tools/fuzz-all.sh 20
echo "=== all tests passed"
