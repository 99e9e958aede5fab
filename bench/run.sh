#!/usr/bin/env bash
# Builds the benchmark programs in release mode (build-bench/), makes the test image
# (bench/work/, kept between runs), then runs the named benchmarks, or all of them.
# A benchmark is a script bench/<name>.sh; it prints one line per figure:
#   NAME: ours X UNIT | peer Y UNIT (PEER) | ratio R        (R > 1: we are better)
# each the median of BENCH_RUNS (default 3) runs of either side, taken in turns. The output
# starts with the machine (processor, cores, load average); the load average after each
# benchmark follows its figures.
# Usage: bench/run.sh [NAME...]        e.g. bench/run.sh sparse gzip
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source bench/lib/common.sh
machine_line

names=("$@")
if ((${#names[@]} == 0)); then
  for script in bench/*.sh; do
    name=$(basename "$script" .sh)
    [[ $name == run ]] || names+=("$name")
  done
fi
for name in "${names[@]}"; do
  [[ -f bench/$name.sh ]] || { echo "no benchmark bench/$name.sh" >&2; exit 2; }
done

scripts/setup.sh build lab-vusb bench
echo "== building (release)" >&2
cmake -S "$root" -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEK_BUILD_BENCH=ON \
  -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${ORVEK_JOBS:-2}" --target orvek_bench >&2

export BENCH_BIN="$root/build-bench/bench"
export BENCH_WORK="$root/bench/work"
export BENCH_IMAGE="$BENCH_WORK/system.img"
bench/lib/make-image.sh "$BENCH_IMAGE" >&2

for name in "${names[@]}"; do
  echo "== $name" >&2
  bash "bench/$name.sh"
  echo "load average after $name: $(cut -d ' ' -f 1-3 /proc/loadavg)"
done
