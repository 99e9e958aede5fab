#!/usr/bin/env bash
# How many phones one host serves: N jobs at once (N = 1 and 8), each flashing the same
# 512 MiB ext4 image onto its own emulated device held to the USB 2.0 rate (40 MB/s) with a
# 256 MiB buffer, all on one bus, on the sparse path and on the gzip path at level 2 (with a
# shared chunk cache, empty when the jobs start, and without it). Every partition is checked
# byte for byte.
#
# A figure compares the N = 8 wall time (first job started to last job ended) with the N = 1
# time times the slowdown the goal allows: 1.5 on the gzip path with the cache, 1.2 on the
# sparse path. So "peer" is the budget, and a ratio of 1 or more means the goal is met
# (ratio = budget / ours); the plain slowdown (8 jobs / 1 job) is printed beside it. The gzip
# path without the cache is printed against the same 1.5 budget for reference. Peak memory
# is the largest of the N processes (with the cache, the one that compressed; each round's
# line also shows the smallest, a job that only took what another had made). The rounds run every case once in turn (ours and its
# N = 1 reference interleaved), DENSITY_ROUNDS times (default 3); figures are the medians.
# The machine's CPU, core count and load head the output, and each round's load is printed.
# Partitions live in /dev/shm when it is there, so that the disk's write-back is in no time.
# Uses the test build (ORVEK_BUILD_DIR, default build/) for the flasher and the lab.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.sh
build=${ORVEK_BUILD_DIR:-build}
work=${BENCH_WORK:-bench/work}/density
image=${BENCH_WORK:-bench/work}/system-512m.img
rounds=${DENSITY_ROUNDS:-3}
many=8
with_vusb=tools/vusb/with-vusb
[[ -x $build/orvek-flasher ]] || { echo "density bench: $build/orvek-flasher is missing; build the project first" >&2; exit 1; }
bench/lib/make-image.sh "$image" 512M 330 >&2
export VUSB_BUILD_DIR=$build
mkdir -p "$work"
image=$(realpath "$image")
states=$(mktemp -d "$([[ -w /dev/shm ]] && echo /dev/shm || echo "$work")/orvek-density-XXXXXX")
trap 'rm -rf "$states"' EXIT
warm "$image"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1) | cores: $(nproc) | load: $(load)"

# The bus: N devices at ports 1-2, 1-3, ...
{
  printf '{"devices": ['
  for ((i = 0; i < many; i++)); do
    ((i > 0)) && printf ','
    printf '\n  {"name": "p%d", "port": "1-%d", "serial": "D%d", "max_download_size": "256M", "rate": "usb2", "partitions": {"system": "512M"}}' \
      "$i" $((i + 2)) "$i"
  done
  printf ']}\n'
} >"$work/bus.json"

package() {  # package NAME [GZIP_LEVEL]: a flash directory with one flash step
  local dir=$work/pkg-$1 level=${2:+, gzip_level: $2}
  mkdir -p "$dir"
  printf 'version: 1.0\nsupport: [bench]\nactions:\n  - flash: {partition: system, file: %s, timeout: {minutes: 30}%s}\n' \
    "$image" "$level" >"$dir/fastboot.yaml"
  echo "$dir"
}
sparse_pkg=$(package sparse)
gzip_pkg=$(package gzip 2)

# jobs N PACKAGE [FLAGS...]: N jobs at once on one bus; sets RUN_SECONDS (first start to
# last end), RUN_PEAK_MIB (the largest peak of the N) and RUN_LOW_MIB (the smallest); checks
# every partition.
jobs() {
  local n=$1 dir=$2 state=$states/run
  shift 2
  rm -rf "$state"
  "$with_vusb" "$work/bus.json" --state "$state" -- bash -c '
    n=$1 flasher=$2 dir=$3 work=$4; shift 4
    start=$(date +%s.%N) pids=()
    for ((i = 0; i < n; i++)); do
      /usr/bin/time -f "%M" -o "$work/peak-$i" "$flasher" -path "$dir" -port 1-$((i + 2)) -id bench$i "$@" \
        >"$work/out-$i" 2>&1 </dev/null &
      pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    echo "$start $(date +%s.%N)" >"$work/span"
    exit $failed' _ "$n" "$build/orvek-flasher" "$dir" "$work" "$@" >"$work/out" 2>&1 ||
    { echo "density bench: a job failed ($n at once, $dir $*)" >&2; grep -ahv '%:' "$work"/out-* | tail -n 5 >&2; exit 1; }
  local i
  for ((i = 0; i < n; i++)); do
    cmp -s "$image" "$state/p$i/partitions/system.img" || { echo "density bench: p$i holds another partition" >&2; exit 1; }
  done
  rm -rf "$state"
  RUN_SECONDS=$(awk '{ printf "%.2f", $2 - $1 }' "$work/span")
  RUN_PEAK_MIB=$(cat "$work"/peak-* | sort -n | tail -1 | awk '{ printf "%.0f", $1 / 1024 }')
  RUN_LOW_MIB=$(cat "$work"/peak-* | sort -n | head -1 | awk '{ printf "%.0f", $1 / 1024 }')
  rm -f "$work"/peak-*
}

cases=(sparse1 sparse8 gzip1 gzip8 plain8)
declare -A seconds peaks
for ((round = 1; round <= rounds; round++)); do
  echo "(round $round, load $(load))" >&2
  for c in "${cases[@]}"; do
    cache=$work/cache
    rm -rf "$cache"
    case $c in
      sparse1) jobs 1 "$sparse_pkg" ;;
      sparse8) jobs $many "$sparse_pkg" ;;
      gzip1) jobs 1 "$gzip_pkg" -gzip_cache_dir "$cache" ;;
      gzip8) jobs $many "$gzip_pkg" -gzip_cache_dir "$cache" ;;
      plain8) jobs $many "$gzip_pkg" ;;
    esac
    seconds[$c]+="$RUN_SECONDS " peaks[$c]+="$RUN_PEAK_MIB "
    echo "  $c: $RUN_SECONDS s, peak $RUN_PEAK_MIB MiB (the smallest of the jobs $RUN_LOW_MIB MiB) (load $(load))" >&2
  done
done
rm -rf "$work/cache"

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a * b }'; }
slowdown() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for c in "${cases[@]}"; do
  declare "t_$c=$(median "${seconds[$c]}")" "m_$c=$(median "${peaks[$c]}")"
done

echo "(medians of $rounds rounds; load at the end $(load); $many jobs against 1:" \
  "gzip with the cache x$(slowdown "$t_gzip8" "$t_gzip1"), without it x$(slowdown "$t_plain8" "$t_gzip1")," \
  "sparse x$(slowdown "$t_sparse8" "$t_sparse1"))"
figure density_gzip2_cache_8_jobs_time "$t_gzip8" "$(times "$t_gzip1" 1.5)" s "1 job alone x 1.5 = $t_gzip1 s x 1.5" lower
figure density_gzip2_no_cache_8_jobs_time "$t_plain8" "$(times "$t_gzip1" 1.5)" s "1 job alone with the cache x 1.5 = $t_gzip1 s x 1.5" lower
figure density_sparse_8_jobs_time "$t_sparse8" "$(times "$t_sparse1" 1.2)" s "1 job alone x 1.2 = $t_sparse1 s x 1.2" lower
figure density_gzip2_cache_8_jobs_peak_memory "$m_gzip8" "$m_gzip1" MiB "per process, 1 job alone" lower
figure density_gzip2_no_cache_8_jobs_peak_memory "$m_plain8" "$m_gzip1" MiB "per process, 1 job alone with the cache" lower
figure density_sparse_8_jobs_peak_memory "$m_sparse8" "$m_sparse1" MiB "per process, 1 job alone" lower
