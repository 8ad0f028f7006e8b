#!/usr/bin/env bash
# Builds the simulated handset and runs chargescreen on it with the charging animation:
# prints the kernel-log lines and what the program writes to the phone, writes every page
# the panel showed as a PNG, one contact sheet of them and an animated PNG (charging.png,
# each page for as long as the program showed it), and ends with the power-off.
# Then keywatch: a short press in release mode and a long press in long-press mode.
#
# Usage: tools/demo.sh [--panel WxH] [--pictures DIR] [--scenario FILE] [--speed N]
#                      [--animation-speed N] [--out DIR]
#   --panel            panel size (default 720x1280)
#   --pictures         the pictures (default res/offmode_charging_images)
#   --scenario         a scenario of your own instead of the built-in one (see chargescreen-sim --help)
#   --speed            simulated seconds per real second (default 20; 0: as fast as possible)
#   --animation-speed  the animated PNG plays N times faster than the program ran (default 1)
#   --out              where the frames, the contact sheet and the animation go (default build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."

panel=720x1280
pictures=res/offmode_charging_images
scenario=""
speed=20
animation_speed=1
out=build/demo
while [ $# -gt 0 ]; do
  case "$1" in
    --panel) panel=$2; shift 2 ;;
    --pictures) pictures=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --speed) speed=$2; shift 2 ;;
    --animation-speed) animation_speed=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n "2,17p" "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

tools/setup.sh host
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target chargescreen-sim fbshot >/dev/null

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/frames" "$out/contact-sheet.png" "$out/charging.png" "$out/journal" "$out/root"
mkdir -p "$out/root"
setup="$out/scenario"
{
  if [ -n "$scenario" ]; then cat "$scenario"; echo; fi
  echo "framebuffer $panel"
  echo "console"
  if [ -d "$pictures" ]; then echo "pictures \"$(cd "$pictures" && pwd)\""; else echo "demo.sh: no pictures in $pictures" >&2; fi
  echo "screenshots \"$out/frames\""
} >"$setup"
demo=(--demo)
[ -n "$scenario" ] && demo=()

echo "=== chargescreen on the simulated handset (kernel log, attribute writes, frames, power)"
status=0
build/host-release/sim/chargescreen-sim "${demo[@]}" --scenario "$setup" --speed "$speed" --root "$out/root" \
  --journal "$out/journal" || status=$?
shopt -s nullglob
frames=("$out"/frames/frame-*.png)
if [ ${#frames[@]} -gt 0 ]; then
  build/host-release/screentools/fbshot --sheet "$out/contact-sheet.png" "${frames[@]}"
  build/host-release/screentools/fbshot --animation "$out/charging.png" --speed "$animation_speed" "$out/journal"
  echo "=== ${#frames[@]} frames in $out/frames, contact sheet $out/contact-sheet.png"
  pace="at the program's pace"
  [ "$animation_speed" = 1 ] || pace="$animation_speed times faster than the program"
  echo "=== animated PNG $out/charging.png, $pace (a browser plays it)"
fi

# keywatch on the simulated handset: a short press in release mode, then a long press in
# long-press mode; each run ends in the recorded restart with "oem-88".
cmake --build --preset host-release --target keywatch-sim >/dev/null
for demo in --demo --demo-long-press; do
  root=$(mktemp -d)
  echo "=== keywatch on the simulated handset ($demo)"
  build/host-release/sim/keywatch-sim $demo --root "$root" --speed 10
  rm -rf "$root"
done
exit $status
