#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Safe to run again: it installs only
# what is missing. Usage: tools/setup.sh [host|all]   (host: just what the demo needs)
set -euo pipefail

what=${1:-all}
host_packages=(cmake ninja-build g++ libpng-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev)
all_packages=("${host_packages[@]}" clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf libpng-dev:armhf zlib1g-dev:armhf libgtest-dev:armhf libgmock-dev:armhf qemu-user
  libpixman-1-dev:armhf  # only the ARM benchmark's peer, never linked into the programs
  qemu-system-arm cpio kmod e2fsprogs python3)

packages=("${host_packages[@]}")
[ "$what" = all ] && packages=("${all_packages[@]}")

missing=()
for package in "${packages[@]}"; do
  # A package installed for both architectures (libpng-dev and libpng-dev:armhf) has a
  # status line for each.
  status=$(dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | sort -u || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
need_armhf=no
for package in "${missing[@]}"; do [[ $package == *:armhf ]] && need_armhf=yes; done
if [ $need_armhf = yes ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
