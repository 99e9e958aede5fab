#!/usr/bin/env bash
# Builds the Debian package of orvek-flasher: installs what the build needs, builds the
# program alone in release mode (build-release/, without tests or labs) and runs CPack. Its
# last line of output is the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# quietly COMMAND...: its output only when it fails (then on standard error, and the script stops).
quietly() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "package: $* failed" >&2; exit 1; }
}

scripts/setup.sh build package >&2
quietly cmake -S "$root" -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEK_BUILD_TESTS=OFF \
  -DORVEK_BUILD_LABS=OFF
quietly cmake --build build-release -j "$jobs"
# A warning of the release build is a fault to mend, never one to hide: it fails the package.
if grep -q 'warning:' "$log"; then
  grep -A3 'warning:' "$log" >&2
  echo "package: the release build warns" >&2
  exit 1
fi
rm -f build-release/packages/*.deb
quietly cpack -G DEB --config build-release/CPackConfig.cmake -B build-release/packages
debs=(build-release/packages/*.deb)
((${#debs[@]} == 1)) || { echo "package: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
echo "$root/${debs[0]}"
