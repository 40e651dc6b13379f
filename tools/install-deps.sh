#!/bin/sh
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -eu

PACKAGES="g++ make cmake ninja-build python3 rosidl-generator-c-cpp libyaml-dev libgtest-dev libgmock-dev libbenchmark-dev"
# The fuzz targets: clang, its libFuzzer and sanitizer runtimes, and llvm-symbolizer for readable
# sanitizer reports (GCC's sanitizer runtimes come with g++).
PACKAGES="$PACKAGES clang libclang-rt-14-dev llvm"

missing=""
for pkg in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done

[ -z "$missing" ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: apt-get is not available; install these Debian packages by hand:$missing" >&2
  exit 1
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "install-deps: not root and no sudo; install these Debian packages as root:$missing" >&2
    exit 1
  fi
fi

echo "install-deps: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
