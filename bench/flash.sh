#!/usr/bin/env bash
# A whole flash job of the 2 GiB image onto an emulated device with a 256 MiB buffer, on the
# sparse path and on the gzip path at level 2, against: the time the lab itself needs to carry
# the same bytes (its C peer on libusb, patterned data, best of two), and the platform's
# fastboot tool flashing the same image to the same device model over the lab's TCP transport.
# With the link held to USB 2.0 (40 MB/s), the gzip path against (compressed bytes / link
# rate) + the compression time of the first chunk, which is what full overlap would give.
# Uses the test build (ORVEK_BUILD_DIR, default build/) for the flasher and the lab.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.sh
build=${ORVEK_BUILD_DIR:-build}
work=${BENCH_WORK:-bench/work}/flash
image=${BENCH_IMAGE:-bench/work/system.img}
with_vusb=tools/vusb/with-vusb
peer=$build/tools/vusb/tests/vusb_libusb_peer
for tool in "$build/orvek-flasher" "$peer"; do
  [[ -x $tool ]] || { echo "flash bench: $tool is missing; build the project first" >&2; exit 1; }
done
bench/lib/make-image.sh "$image" >&2
export VUSB_BUILD_DIR=$build
mkdir -p "$work"
rm -rf "$work"/state-* "$work"/pkg-*
image=$(realpath "$image")
bytes=$(stat -c %s "$image")
chunk=$((256 << 20))
warm "$image"

bus() {  # bus NAME RATE: a scenario with one device and a 2 GiB partition
  cat >"$work/$1.json" <<JSON
{"devices": [{"name": "phone", "port": "1-2", "serial": "BENCH", "max_download_size": "256M",
  "rate": "$2", "tcp_port": 0, "partitions": {"system": "2G"}}]}
JSON
}
bus unlimited unlimited
bus usb2 usb2

package() {  # package NAME [GZIP_LEVEL]: a flash directory with one flash step
  local dir=$work/pkg-$1 level=${2:+, gzip_level: $2}
  mkdir -p "$dir"
  printf 'version: 1.0\nsupport: [bench]\nactions:\n  - flash: {partition: system, file: %s, timeout: {minutes: 30}%s}\n' \
    "$image" "$level" >"$dir/fastboot.yaml"
  echo "$dir"
}

# flash_job NAME BUS [GZIP_LEVEL]: runs the job; sets RUN_SECONDS, RUN_PEAK_MIB and SENT
# (bytes the device received in downloads).
flash_job() {
  local dir state=$work/state-$1
  dir=$(package "$1" "${3:-}")
  "$with_vusb" "$work/$2.json" --state "$state" -- \
    /usr/bin/time -f "%e %M" -o "$work/time-$1" "$build/orvek-flasher" -path "$dir" -port 1-2 -id bench \
    >"$work/out-$1" 2>&1 || { echo "flash bench: job $1 failed" >&2; tail -5 "$work/out-$1" >&2; exit 1; }
  read -r RUN_SECONDS peak_kib <"$work/time-$1"
  RUN_PEAK_MIB=$(awk -v k="$peak_kib" 'BEGIN { printf "%.0f", k / 1024 }')
  SENT=$(sed -n 's/^download:\([0-9a-f]*\).*/\1/p' "$state/phone/commands.log" |
    while read -r hex; do echo $((16#$hex)); done | awk '{ s += $1 } END { print s + 0 }')
  cmp -s "$image" "$state/phone/partitions/system.img" || { echo "flash bench: $1 left another partition" >&2; exit 1; }
  rm -rf "$state"
}

# The lab's own rate: its libusb peer carrying 256 MiB of patterned data, best of two.
lab_rate=0
for _ in 1 2; do
  rate=$("$with_vusb" "$work/unlimited.json" -- "$peer" open 1-2 claim pattern $chunk 1048576 \
    pattern $chunk 1048576 | awk '/^pattern OK/ { r = $5 } END { print r + 0 }')
  ((rate > lab_rate)) && lab_rate=$rate
done
lab_seconds() { awk -v b="$1" -v r="$lab_rate" 'BEGIN { printf "%.2f", b / 1e6 / r }'; }

flash_job sparse unlimited
sparse_s=$RUN_SECONDS sparse_peak=$RUN_PEAK_MIB sparse_sent=$SENT
flash_job gzip unlimited 2
gzip_s=$RUN_SECONDS gzip_peak=$RUN_PEAK_MIB gzip_sent=$SENT
flash_job gzip_usb2 usb2 2
usb2_s=$RUN_SECONDS usb2_sent=$SENT

# The platform's tool over TCP to the same device model, same image.
tool_state=$work/state-tool
"$with_vusb" "$work/unlimited.json" --state "$tool_state" -- bash -c '
  port=$(cat "$VUSB_STATE/phone/tcp_port")
  env -u LD_LIBRARY_PATH /usr/bin/time -f "%e %M" -o "$1" fastboot -s "tcp:127.0.0.1:$port" flash system "$2"' \
  _ "$work/time-tool" "$image" >"$work/out-tool" 2>&1 || { echo "flash bench: fastboot failed" >&2; tail -5 "$work/out-tool" >&2; exit 1; }
read -r tool_s tool_kib <"$work/time-tool"
tool_peak=$(awk -v k="$tool_kib" 'BEGIN { printf "%.0f", k / 1024 }')
cmp -s "$image" "$tool_state/phone/partitions/system.img" || { echo "flash bench: fastboot left another partition" >&2; exit 1; }
rm -rf "$tool_state"

# Compression time of the first chunk alone, through the product's own pipeline.
head -c $chunk "$image" >"$work/first-chunk.img"
first_s=0
if [[ -x ${BENCH_BIN:-}/gzip_pipeline_bench ]]; then
  measure "$BENCH_BIN/gzip_pipeline_bench" pipeline "$work/first-chunk.img" $chunk 2
  first_s=$RUN_SECONDS
else
  echo "flash bench: no gzip_pipeline_bench in BENCH_BIN (run through bench/run.sh); first chunk counted as 0 s" >&2
fi
rm -f "$work/first-chunk.img"
usb2_ideal=$(awk -v b="$usb2_sent" -v f="$first_s" 'BEGIN { printf "%.2f", b / 40e6 + f }')

echo "(image $((bytes >> 20)) MiB; sparse pieces $((sparse_sent >> 20)) MiB, gzip chunks $((gzip_sent >> 20)) MiB;" \
  "lab raw rate $lab_rate MB/s; first chunk compressed in $first_s s)" >&2
figure flash_sparse_time "$sparse_s" "$(lab_seconds "$sparse_sent")" s "lab carrying the pieces' bytes" lower
figure flash_sparse_time_vs_tool "$sparse_s" "$tool_s" s "fastboot flash over TCP" lower
figure flash_sparse_peak_memory "$sparse_peak" "$tool_peak" MiB "fastboot flash over TCP" lower
figure flash_gzip2_time "$gzip_s" "$(lab_seconds "$gzip_sent")" s "lab carrying the chunks' bytes" lower
figure flash_gzip2_time_vs_tool "$gzip_s" "$tool_s" s "fastboot flash over TCP" lower
figure flash_gzip2_peak_memory "$gzip_peak" $((5 * chunk >> 20)) MiB "bound: five chunks" lower
figure flash_gzip2_usb2_time "$usb2_s" "$usb2_ideal" s "compressed bytes at 40 MB/s + first chunk" lower
