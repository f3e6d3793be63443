#!/usr/bin/env bash
# Installs the Debian packages that what is about to run needs, and only those that are
# missing. Runs apt-get as root, or through sudo otherwise.
#
#   tools/install-deps.sh [GROUP...]         install the groups (default: all of them)
#   tools/install-deps.sh --list [GROUP...]  print the groups' packages, one a line
#
# Groups: host (configure and build the host tree, run flipsim), test (what the host tests use
# besides the build), device (the ARM toolchain for the packages, about 2 GB), fuzz (clang and
# its fuzzer runtime).
set -eu

packages_of() {
  case "$1" in
    host) echo cmake make g++ pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev \
          libpng-dev libunicorn-dev libcapstone-dev libdw-dev python3-pyelftools libpcre2-dev \
          zlib1g-dev libboost-context-dev ;;
    test) echo python3-serial sigrok-cli gdb-multiarch lcov stress-ng groff-base man-db gtkwave \
          chromium libxml2-utils lldb ;;
    device) echo cmake make python3 python3-pyelftools gcc-arm-none-eabi binutils-arm-none-eabi \
          libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    *) echo "install-deps: unknown group '$1' (groups: host, test, device, fuzz)" >&2; return 1 ;;
  esac
}

list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
fi
groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(host test device fuzz)

needed=()
for group in "${groups[@]}"; do
  names=$(packages_of "$group") || exit 1
  for pkg in $names; do
    case " ${needed[*]:-} " in *" $pkg "*) ;; *) needed+=("$pkg") ;; esac
  done
done
if [ $list -eq 1 ]; then
  printf '%s\n' "${needed[@]}"
  exit 0
fi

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
