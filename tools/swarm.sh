#!/usr/bin/env bash
# Builds the host preset's swarm and runs it on every core for a while: random handsets,
# one per seed, each run checked against the system's invariants. Failing seeds are
# printed with a replay command and shrunk into build/host/swarm-failures/.
#
# Usage: tools/swarm.sh [--minutes M] [swarm options]   (see build/host/swarm/swarm --help)
#   --minutes M   how long (default 10)
#   --from S      the first seed (default: the time of day in seconds times 1000, so that
#                 runs started one after another explore seeds of their own at up to 1000
#                 seeds a second; every failing seed is printed and replayable)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh host
cmake --preset host >/dev/null
cmake --build --preset host --target swarm

args=("$@")
[[ " $* " == *" --minutes "* || " $* " == *" --seeds "* ]] || args+=(--minutes 10)
[[ " $* " == *" --from "* || " $* " == *" --seed "* ]] || args+=(--from "$(($(date +%s) * 1000))")
exec build/host/swarm/swarm --jobs "$(nproc)" "${args[@]}"
