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
native=$(dpkg --print-architecture)
for package in "${packages[@]}"; do
  # A name without an architecture is the machine's own package: asked by the bare name,
  # dpkg-query answers once for each architecture installed (libpng-dev and libpng-dev:armhf),
  # and the package would count as missing on every run. Packages for all architectures
  # answer to the bare name only.
  query=$package
  [[ $package == *:* ]] || query="$package:$native"
  status=$(dpkg-query -W -f='${Status}' "$query" 2>/dev/null ||
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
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
