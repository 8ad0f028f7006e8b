#!/usr/bin/env bash
# Builds the simulated handset and runs chargescreen on it with the built-in demo scenario.
# Options are passed to chargescreen-sim (for example --speed 0 for no pacing).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh host
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target chargescreen-sim >/dev/null
echo "=== chargescreen on the simulated handset (kernel log, attribute writes, power)"
build/host-release/sim/chargescreen-sim --demo --speed 20 "$@"
