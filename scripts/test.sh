#!/usr/bin/env bash
# Builds everything and runs every test: the Windows build (scripts/build-windows.sh), a
# normal build with warnings as errors that also runs the Windows build's suites under wine,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzzer,
# ThreadSanitizer on the image pipeline, and the release build of the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

scripts/setup.sh build package test lab-vusb lab-kernel controller
scripts/feedback-server-deps.sh

build_and_test() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DORVEK_WERROR=ON -DORVEK_BUILD_TESTS=ON -DORVEK_BUILD_LABS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The kernel USB lab boots virtual machines and the bench controller's tests test the
  # controller: once, in the normal build, is enough for both. Soak runs (label soak) are for
  # a long session by hand: ctest -L soak.
  local skip=(-LE soak)
  [[ $dir == build ]] || skip=(-LE 'kernel-lab|controller|soak|win64')
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 "${skip[@]}"
}

# The Windows build first: the normal build's suite runs it under wine too (label win64).
scripts/build-windows.sh --unit-tests >/dev/null
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_WIN64_BUILD_DIR="$root/build-win64"
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=address,undefined

# Each libFuzzer target for a bounded time from its seeds. A row: target|seed directory|
# flags of its own. The condition target repeats part of its input itself, so short inputs
# reach long conditions.
fuzz_seconds=${ORVEK_FUZZ_SECONDS:-45}
fuzz_targets=(
  "recipe_fuzz|tests/recipe/corpus|-max_len=16384 -dict=fuzz/recipe.dict"
  "partition_fuzz|fuzz/seeds/partition|-max_len=65536"
  "condition_fuzz|fuzz/seeds/condition|-max_len=4096"
  "response_fuzz|fuzz/corpus/response|-max_len=4096"
)
echo "== build-fuzz (${fuzz_seconds}s per target)"
cmake -S "$root" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORVEK_BUILD_FUZZ=ON -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]%%|*}"
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
mkdir -p build-fuzz/artifacts
for row in "${fuzz_targets[@]}"; do
  IFS='|' read -r target seeds flags <<<"$row"
  echo "== $target"
  mkdir -p "$fuzz_work/$target"
  # shellcheck disable=SC2086  # the flags are words
  build-fuzz/"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 $flags \
    -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 \
    "$fuzz_work/$target" "$seeds" 2>"$fuzz_work/$target.log" ||
    { tail -n 60 "$fuzz_work/$target.log"; echo "fuzzing $target found a problem (input kept in build-fuzz/artifacts/)"; exit 1; }
  grep -E '^(Done|stat::number_of_executed_units)' "$fuzz_work/$target.log" || true
done

# The image pipeline's threads under ThreadSanitizer: only its own tests, bounded in time.
echo "== build-tsan (image tests)"
cmake -S "$root" -B build-tsan -G Ninja -DORVEK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEK_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target image_tests
ctest --test-dir build-tsan -L image -j "$jobs" --output-on-failure --timeout 300

# The release package as scripts/package.sh makes it (the package test of the suite above
# checks one made from the normal build): it builds, and unpacked it runs.
echo "== package (release build)"
deb=$(scripts/package.sh | tail -n 1)
package_root=$(mktemp -d)
dpkg-deb -x "$deb" "$package_root"
"$package_root/usr/bin/orvek-flasher" --version
rm -rf "$package_root"

# The Windows zip: it builds, holds what the README says, and its .exe starts under wine.
echo "== package (Windows zip)"
zip_file=$(scripts/package.sh --windows | tail -n 1)
win_root=$(mktemp -d)
unzip -q -d "$win_root" "$zip_file"
win_dir=$win_root/$(basename "$zip_file" .zip)
for file in orvek-flasher.exe libusb-1.0.dll README.md docs/recipe.md docs/controller.md; do
  [[ -f $win_dir/$file ]] || { echo "the Windows zip lacks $file"; exit 1; }
done
WINEDEBUG=-all wine "$win_dir/orvek-flasher.exe" --version
rm -rf "$win_root"

echo "== all tests passed"
