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

# NAME is installed for the machine's own architecture (or for all), NAME:ARCH for ARCH. An
# unqualified query lists every architecture's instance, one line each.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null | grep -qxE "install ok installed ($arch|all)"
}
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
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
