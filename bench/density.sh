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
# All rounds run on one bus whose devices stay plugged, as a bench's phones do: a real phone
# inflates and writes on its own processor and memory, while an emulated one takes the host's,
# and a lab started afresh for every run would charge each run for the new memory of eight
# phones (on a virtual machine the first touch of memory is dear). Before each run every
# partition is filled with a pattern that is not the image, so a device must be written whole
# to pass the check. Each run's line shows the CPU time of the flashers and of the lab.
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
load() { cut -d' ' -f1-3 /proc/loadavg; }
if [[ ${1:-} != --on-bus ]]; then
  states=$(mktemp -d "$([[ -w /dev/shm ]] && echo /dev/shm || echo "$work")/orvek-density-XXXXXX")
  export DENSITY_STATES=$states
  trap 'rm -rf "$states"' EXIT
  warm "$image"
  echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1) | cores: $(nproc) | load: $(load)"
fi
states=$DENSITY_STATES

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

# Inside the bus (below): partitions filled with the pattern, then N jobs at once; sets
# RUN_SECONDS (first start to last end), RUN_PEAK_MIB (the largest peak of the N), RUN_LOW_MIB
# (the smallest), RUN_FLASHER_CPU and RUN_LAB_CPU (CPU seconds of the flashers together and of
# the lab); checks every partition.
jobs() {
  local n=$1 dir=$2 i
  shift 2
  for ((i = 0; i < many; i++)); do cp "$pattern" "$VUSB_STATE/p$i/partitions/system.img"; done
  rm -f "$work"/cpu-*
  local lab_before start pids=() failed=0
  lab_before=$(lab_cpu)
  start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    /usr/bin/time -f "%M %U %S" -o "$work/cpu-$i" "$build/orvek-flasher" -path "$dir" -port 1-$((i + 2)) -id bench$i "$@" \
      >"$work/out-$i" 2>&1 </dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  RUN_SECONDS=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  local lab_after
  lab_after=$(lab_cpu)
  ((failed == 0)) ||
    { echo "density bench: a job failed ($n at once, $dir $*)" >&2; grep -ahv '%:' "$work"/out-* | tail -n 5 >&2; exit 1; }
  for ((i = 0; i < n; i++)); do
    cmp -s "$image" "$VUSB_STATE/p$i/partitions/system.img" || { echo "density bench: p$i holds another partition" >&2; exit 1; }
  done
  RUN_PEAK_MIB=$(cut -d' ' -f1 "$work"/cpu-* | sort -n | tail -1 | awk '{ printf "%.0f", $1 / 1024 }')
  RUN_LOW_MIB=$(cut -d' ' -f1 "$work"/cpu-* | sort -n | head -1 | awk '{ printf "%.0f", $1 / 1024 }')
  RUN_FLASHER_CPU=$(cat "$work"/cpu-* | awk '{ t += $2 + $3 } END { printf "%.2f", t }')
  RUN_LAB_CPU=$(awk -v ticks=$((lab_after - lab_before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", ticks / hz }')
}

# The lab's CPU time so far, in clock ticks.
lab_cpu() { awk '{ print $14 + $15 }' "/proc/$lab_pid/stat"; }

rounds_on_bus() {
  local round c cache=$work/cache
  for ((round = 1; round <= rounds; round++)); do
    echo "(round $round, load $(load))" >&2
    for c in "${cases[@]}"; do
      rm -rf "$cache"
      case $c in
        sparse1) jobs 1 "$sparse_pkg" ;;
        sparse8) jobs $many "$sparse_pkg" ;;
        gzip1) jobs 1 "$gzip_pkg" -gzip_cache_dir "$cache" ;;
        gzip8) jobs $many "$gzip_pkg" -gzip_cache_dir "$cache" ;;
        plain8) jobs $many "$gzip_pkg" ;;
      esac
      echo "$c $RUN_SECONDS $RUN_PEAK_MIB $RUN_FLASHER_CPU $RUN_LAB_CPU" >>"$work/results"
      echo "  $c: $RUN_SECONDS s, peak $RUN_PEAK_MIB MiB (the smallest of the jobs $RUN_LOW_MIB MiB)," \
        "flashers $RUN_FLASHER_CPU s, lab $RUN_LAB_CPU s of CPU (load $(load))" >&2
    done
  done
}

cases=(sparse1 sparse8 gzip1 gzip8 plain8)
if [[ ${1:-} == --on-bus ]]; then
  lab_pid=$(pgrep -f -o -- "vusbd --socket $VUSB_SOCKET")
  pattern=$states/pattern.img
  head -c "$(stat -c %s "$image")" /dev/zero | tr '\0' '\132' >"$pattern"
  # A run of the eight on either path that is not counted: the lab's buffers are made once,
  # as a bench's phones are there before the first job.
  jobs $many "$sparse_pkg"
  jobs $many "$gzip_pkg"
  rounds_on_bus
  exit 0
fi

rm -f "$work/results"
"$with_vusb" "$work/bus.json" --state "$states/run" -- "$0" --on-bus
declare -A seconds peaks flasher_cpu lab_cpu
while read -r c t m f l; do seconds[$c]+="$t " peaks[$c]+="$m " flasher_cpu[$c]+="$f " lab_cpu[$c]+="$l "; done \
  <"$work/results"
rm -rf "$work/cache"

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a * b }'; }
slowdown() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for c in "${cases[@]}"; do
  declare "t_$c=$(median "${seconds[$c]}")" "m_$c=$(median "${peaks[$c]}")" \
    "f_$c=$(median "${flasher_cpu[$c]}")" "l_$c=$(median "${lab_cpu[$c]}")"
done

echo "(medians of $rounds rounds; load at the end $(load); $many jobs against 1:" \
  "gzip with the cache x$(slowdown "$t_gzip8" "$t_gzip1"), without it x$(slowdown "$t_plain8" "$t_gzip1")," \
  "sparse x$(slowdown "$t_sparse8" "$t_sparse1"))"
figure density_gzip2_cache_8_jobs_time "$t_gzip8" "$(times "$t_gzip1" 1.5)" s "1 job alone x 1.5 = $t_gzip1 s x 1.5" lower
figure density_gzip2_no_cache_8_jobs_time "$t_plain8" "$(times "$t_gzip1" 1.5)" s "1 job alone with the cache x 1.5 = $t_gzip1 s x 1.5" lower
figure density_sparse_8_jobs_time "$t_sparse8" "$(times "$t_sparse1" 1.2)" s "1 job alone x 1.2 = $t_sparse1 s x 1.2" lower
# The host's own work: the flashers' CPU, beside what the lab's emulated phones took (real
# phones inflate and write on their own processors).
figure density_gzip2_cache_8_jobs_flasher_cpu "$f_gzip8" "$f_plain8" s \
  "the same 8 jobs without the cache; the lab's phones took $l_gzip8 s and $l_plain8 s" lower
figure density_gzip2_cache_8_jobs_peak_memory "$m_gzip8" "$m_gzip1" MiB "per process, 1 job alone" lower
figure density_gzip2_no_cache_8_jobs_peak_memory "$m_plain8" "$m_gzip1" MiB "per process, 1 job alone with the cache" lower
figure density_sparse_8_jobs_peak_memory "$m_sparse8" "$m_sparse1" MiB "per process, 1 job alone" lower
