#!/usr/bin/env bash
# Builds everything and runs every test: a normal build with warnings as errors,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

scripts/setup.sh

build_and_test() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DORVEK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=address,undefined

echo "== all tests passed"
