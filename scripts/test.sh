#!/usr/bin/env bash
# Builds everything and runs every test: a normal build with warnings as errors,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

scripts/setup.sh
scripts/feedback-server-deps.sh

build_and_test() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DORVEK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The kernel USB lab boots virtual machines: once, in the normal build, is enough.
  local skip=()
  [[ $dir == build ]] || skip=(-LE kernel-lab)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 "${skip[@]}"
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=address,undefined

# Each libFuzzer target for a bounded time: TARGET MAX_LEN [SEEDS] [DICTIONARY]. The
# condition target repeats part of its input itself, so short inputs reach long conditions.
fuzz_seconds=${ORVEK_FUZZ_SECONDS:-45}
fuzz_targets=(
  "recipe_fuzz 16384 tests/recipe/corpus fuzz/recipe.dict"
  "partition_fuzz 65536 fuzz/seeds/partition"
  "condition_fuzz 4096 fuzz/seeds/condition"
)
echo "== build-fuzz (${fuzz_seconds}s per target)"
cmake -S "$root" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORVEK_BUILD_FUZZ=ON -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]%% *}"
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
mkdir -p build-fuzz/artifacts
for spec in "${fuzz_targets[@]}"; do
  read -r target max_len seeds dict <<<"$spec"
  echo "-- $target"
  mkdir -p "$fuzz_work/$target"
  build-fuzz/"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    ${dict:+-dict="$dict"} -artifact_prefix=build-fuzz/artifacts/"$target"- -print_final_stats=1 \
    "$fuzz_work/$target" ${seeds:+"$seeds"} 2>"$fuzz_work/log" ||
    { tail -n 60 "$fuzz_work/log"; echo "fuzzing $target found a problem (input kept in build-fuzz/artifacts/)"; exit 1; }
  grep -E '^(Done|stat::number_of_executed_units)' "$fuzz_work/log" || true
done

# The image pipeline's threads under ThreadSanitizer: only its own tests, bounded in time.
echo "== build-tsan (image tests)"
cmake -S "$root" -B build-tsan -G Ninja -DORVEK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEK_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target image_tests
ctest --test-dir build-tsan -L image -j "$jobs" --output-on-failure --timeout 300

echo "== all tests passed"
