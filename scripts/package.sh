#!/usr/bin/env bash
# Builds the Debian package of orvek-flasher: installs what the build needs, builds the
# program alone in release mode (build-release/, without tests or labs) and runs CPack. Its
# last line of output is the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

scripts/setup.sh build package >&2
cmake -S "$root" -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEK_BUILD_TESTS=OFF \
  -DORVEK_BUILD_LABS=OFF >&2
cmake --build build-release -j "$jobs" >&2
rm -f build-release/packages/*.deb
cpack -G DEB --config build-release/CPackConfig.cmake -B build-release/packages >&2
debs=(build-release/packages/*.deb)
((${#debs[@]} == 1)) || { echo "package: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
echo "$root/${debs[0]}"
