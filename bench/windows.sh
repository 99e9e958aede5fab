#!/usr/bin/env bash
# The Windows build under wine against the Linux build, side by side on the lab: a whole flash
# job of the 2 GiB image on the sparse path and of a 512 MiB image on the gzip path at level
# 2, onto an emulated device with a 256 MiB buffer. Both jobs pay the same device model; the
# Windows one also pays wine and the lab's loopback TCP (its libusb has no shared memory with
# the daemon), which a real Windows bench would not. Ratio = Linux time / Windows time (below
# 1: the Windows build is slower; the aim is no less than 0.5).
# Uses ORVEK_BUILD_DIR (default build/) for the Linux flasher and the lab, and
# ORVEK_WIN64_BUILD_DIR for the .exe, else build-win64/ as scripts/build-windows.sh makes it
# (run first). Measured here (3 runs, 15 cores shared, wine 8): sparse 2 GiB 4.37 s against
# 2.58 s (ratio 0.59), gzip 512 MiB 2.23 s against 2.05 s (ratio 0.92).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.sh
build=${ORVEK_BUILD_DIR:-build}
win64=${ORVEK_WIN64_BUILD_DIR:-build-win64}
work=${BENCH_WORK:-bench/work}/windows
image=${BENCH_IMAGE:-bench/work/system.img}
small=${BENCH_SMALL_IMAGE:-bench/work/small.img}
with_vusb=tools/vusb/with-vusb
[[ -x $build/orvek-flasher ]] || { echo "windows bench: $build/orvek-flasher is missing; build the project first" >&2; exit 1; }
# The Windows build and the lab's DLL (its dependencies come from the cache when built once).
[[ -e $win64/orvek-flasher.exe && -n ${ORVEK_WIN64_BUILD_DIR:-} ]] || scripts/build-windows.sh >&2
bench/lib/make-image.sh "$image" >&2
bench/lib/make-image.sh "$small" 512M 330 >&2
export VUSB_BUILD_DIR=$build VUSB_WIN64_BUILD_DIR=$win64 WINEDEBUG=-all
mkdir -p "$work"
image=$(realpath "$image") small=$(realpath "$small")
states=$(mktemp -d "$([[ -w /dev/shm ]] && echo /dev/shm || echo "$work")/orvek-windows-bench-XXXXXX")
trap 'rm -rf "$states"' EXIT
cat >"$work/bus.json" <<JSON
{"devices": [{"name": "phone", "port": "1-2", "serial": "BENCH", "max_download_size": "256M",
  "partitions": {"system": "2G"}}]}
JSON

# flash_job SYSTEM IMAGE [GZIP_LEVEL]: one job of the Linux or the Windows build; sets
# RUN_SECONDS after checking the partition against the image.
flash_job() {
  local system=$1 file=$2 level=${3:+, gzip_level: $3} dir=$work/pkg state=$states/$1 program
  mkdir -p "$dir"
  if [[ $system == windows ]]; then
    program=(wine "$win64/orvek-flasher.exe")
    file="Z:${file//\//\\}"
  else
    program=("$build/orvek-flasher")
  fi
  printf 'version: 1.0\nsupport: [bench]\nactions:\n  - flash: {partition: system, file: '"'%s'"', timeout: {minutes: 30}%s}\n' \
    "$file" "$level" >"$dir/fastboot.yaml"
  rm -rf "$state"
  "$with_vusb" "$work/bus.json" --state "$state" -- /usr/bin/time -f "%e" -o "$work/time-$system" \
    "${program[@]}" -path "$dir" -port 1-2 -id bench >"$work/out-$system" 2>&1 ||
    { echo "windows bench: the $system job failed" >&2; tail -5 "$work/out-$system" >&2; exit 1; }
  RUN_SECONDS=$(tail -n 1 "$work/time-$system")
  cmp -s "$2" <(head -c "$(stat -c %s "$2")" "$state/phone/partitions/system.img") ||
    { echo "windows bench: the $system job left another partition" >&2; exit 1; }
}

warm "$image"
warm "$small"
linux_sparse=() windows_sparse=() linux_gzip=() windows_gzip=()
for ((run = 0; run < BENCH_RUNS; run++)); do
  flash_job linux "$image" && linux_sparse+=("$RUN_SECONDS")
  flash_job windows "$image" && windows_sparse+=("$RUN_SECONDS")
  flash_job linux "$small" 2 && linux_gzip+=("$RUN_SECONDS")
  flash_job windows "$small" 2 && windows_gzip+=("$RUN_SECONDS")
done
figure "windows sparse 2 GiB job" "$(median "${windows_sparse[@]}")" "$(median "${linux_sparse[@]}")" s \
  "the Linux build" lower
figure "windows gzip level 2, 512 MiB job" "$(median "${windows_gzip[@]}")" "$(median "${linux_gzip[@]}")" s \
  "the Linux build" lower
