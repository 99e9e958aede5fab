#!/usr/bin/env bash
# Builds the Debian package of orvek-flasher: installs what the build needs, builds the
# program alone in release mode (build-release/, without tests or labs) and runs CPack. Its
# last line of output is the path of the .deb. With --windows it makes the Windows zip instead
# (build-win64/packages/orvek-flasher-VERSION-win64.zip), last line its path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

if [[ ${1:-} == --windows ]]; then
  # The Windows zip: the .exe and libusb-1.0.dll of scripts/build-windows.sh, the README (with
  # its Windows section) and the guides. Its last line of output is the path of the zip.
  dist=$(scripts/build-windows.sh | tail -n 1)
  version=$(sed -n 's/^project(orvek_flasher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  name=orvek-flasher-$version-win64
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage/$name/docs"
  cp "$dist/orvek-flasher.exe" "$dist/libusb-1.0.dll" README.md "$stage/$name/"
  cp docs/recipe.md docs/controller.md "$stage/$name/docs/"
  mkdir -p build-win64/packages
  rm -f "build-win64/packages/$name.zip"
  (cd "$stage" && zip -qr "$root/build-win64/packages/$name.zip" "$name")
  echo "$root/build-win64/packages/$name.zip"
  exit 0
fi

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
