#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the runner need, and only those that
# are missing. Runs apt-get as root, or through sudo otherwise.
set -eu
needed=(
  cmake make g++ pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libunicorn-dev libcapstone-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  clang libclang-rt-14-dev
  python3-serial
  sigrok-cli
)
missing=()
for pkg in "${needed[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
