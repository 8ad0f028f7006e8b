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

# keywatch on the simulated handset: a short press in release mode, then a long press in
# long-press mode; each run ends in the recorded restart with "oem-88".
cmake --build --preset host-release --target keywatch-sim >/dev/null
for demo in --demo --demo-long-press; do
  root=$(mktemp -d)
  echo "=== keywatch on the simulated handset ($demo)"
  build/host-release/sim/keywatch-sim $demo --root "$root" --speed 10 "$@"
  rm -rf "$root"
done
