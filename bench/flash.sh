#!/usr/bin/env bash
# A whole flash job of the 2 GiB image onto an emulated device with a 256 MiB buffer, on the
# sparse path and on the gzip path at level 2, against the lab itself doing the same device
# work: its C peer on libusb sending the very pieces the job sent (kept by the device in an
# earlier, untimed run) with download and flash commands, so that both sides pay the same
# device model (it writes the partition, and inflates gzip members, on this machine's cores).
# Also against the time the lab needs only to move those bytes (no flash), and against the
# platform's fastboot tool flashing the same image to the same device model over the lab's TCP
# transport. With the link held to USB 2.0 (40 MB/s), the gzip path against the peer sending
# and flashing the chunks at that rate plus the compression time of the first chunk, which is
# what a full overlap of compression and transfer gives.
# A job pauses 1.2 s by design (0.2 s after its banner, 1 s before it closes); the peer's
# times that are compared with a whole job have those 1.2 s added.
# Partitions live in /dev/shm when it is there, so that the disk's write-back is in neither time.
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
rm -rf "$work"/pkg-* "$work"/pieces-*
image=$(realpath "$image")
bytes=$(stat -c %s "$image")
chunk=$((256 << 20))
states=$(mktemp -d "$([[ -w /dev/shm ]] && echo /dev/shm || echo "$work")/orvek-flash-bench-XXXXXX")
trap 'rm -rf "$states"' EXIT
warm "$image"

bus() {  # bus NAME RATE [KEEP]: a scenario with one device and a 2 GiB partition
  cat >"$work/$1.json" <<JSON
{"devices": [{"name": "phone", "port": "1-2", "serial": "BENCH", "max_download_size": "256M",
  "rate": "$2", "tcp_port": 0, "partitions": {"system": "2G"}, "keep_downloads": ${3:-false}}]}
JSON
}
bus unlimited unlimited
bus usb2 usb2
bus keep unlimited true

package() {  # package NAME [GZIP_LEVEL]: a flash directory with one flash step
  local dir=$work/pkg-$1 level=${2:+, gzip_level: $2}
  mkdir -p "$dir"
  printf 'version: 1.0\nsupport: [bench]\nactions:\n  - flash: {partition: system, file: %s, timeout: {minutes: 30}%s}\n' \
    "$image" "$level" >"$dir/fastboot.yaml"
  echo "$dir"
}

# same_partition STATE WHO: the device's partition must equal the image.
same_partition() {
  cmp -s "$image" "$1/phone/partitions/system.img" || { echo "flash bench: $2 left another partition" >&2; exit 1; }
  rm -rf "$1"
}

# flash_job NAME BUS [GZIP_LEVEL]: runs the job; sets RUN_SECONDS, RUN_PEAK_MIB and SENT
# (bytes the device received in downloads).
flash_job() {
  local dir state=$states/$1
  dir=$(package "$1" "${3:-}")
  "$with_vusb" "$work/$2.json" --state "$state" -- \
    /usr/bin/time -f "%e %M" -o "$work/time-$1" "$build/orvek-flasher" -path "$dir" -port 1-2 -id bench \
    >"$work/out-$1" 2>&1 || { echo "flash bench: job $1 failed" >&2; tail -5 "$work/out-$1" >&2; exit 1; }
  read -r RUN_SECONDS peak_kib <"$work/time-$1"
  RUN_PEAK_MIB=$(awk -v k="$peak_kib" 'BEGIN { printf "%.0f", k / 1024 }')
  SENT=$(sed -n 's/^download:\([0-9a-f]*\).*/\1/p' "$state/phone/commands.log" |
    while read -r hex; do echo $((16#$hex)); done | awk '{ s += $1 } END { print s + 0 }')
  if [[ -d $state/phone/downloads ]]; then mv "$state/phone/downloads" "$work/pieces-$1"; fi
  same_partition "$state" "job $1"
}

# peer_job NAME BUS PIECES: the lab's peer sends each kept piece with download, then flash;
# sets RUN_SECONDS.
peer_job() {
  local state=$states/peer-$1 steps=() piece
  for piece in "$3"/*.bin; do steps+=(download "$piece" out flash:system in 64 600000); done
  warm "$3"/*.bin
  "$with_vusb" "$work/$2.json" --state "$state" -- \
    /usr/bin/time -f "%e %M" -o "$work/time-peer-$1" "$peer" open 1-2 claim \
    out getvar:max-download-size in 64 1000 "${steps[@]}" >"$work/out-peer-$1" 2>&1
  local flashed
  flashed=$(grep -c "^in OK 4 'OKAY'" "$work/out-peer-$1" || true)
  ((flashed == ${#steps[@]} / 7)) || { echo "flash bench: the peer's flashes of $1 failed" >&2; tail -5 "$work/out-peer-$1" >&2; exit 1; }
  read -r RUN_SECONDS _ <"$work/time-peer-$1"
  same_partition "$state" "the peer's $1"
}

# The pieces each path sends, kept by the device in untimed runs.
flash_job sparse-kept keep
flash_job gzip-kept keep 2

# The lab's own rate: its libusb peer carrying 256 MiB of patterned data, best of two.
lab_rate=0
for _ in 1 2; do
  rate=$("$with_vusb" "$work/unlimited.json" -- "$peer" open 1-2 claim pattern $chunk 1048576 \
    pattern $chunk 1048576 | awk '/^pattern OK/ { r = $5 } END { print r + 0 }')
  ((rate > lab_rate)) && lab_rate=$rate
done
lab_seconds() { awk -v b="$1" -v r="$lab_rate" 'BEGIN { printf "%.2f", b / 1e6 / r }'; }
job_pauses=1.2
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

# The platform's tool over TCP to the same device model, same image; sets RUN_SECONDS and
# RUN_PEAK_MIB.
tool_job() {
  local tool_state=$states/tool
  "$with_vusb" "$work/unlimited.json" --state "$tool_state" -- bash -c '
    port=$(cat "$VUSB_STATE/phone/tcp_port")
    env -u LD_LIBRARY_PATH /usr/bin/time -f "%e %M" -o "$1" fastboot -s "tcp:127.0.0.1:$port" flash system "$2"' \
    _ "$work/time-tool" "$image" >"$work/out-tool" 2>&1 || { echo "flash bench: fastboot failed" >&2; tail -5 "$work/out-tool" >&2; exit 1; }
  local kib
  read -r RUN_SECONDS kib <"$work/time-tool"
  RUN_PEAK_MIB=$(awk -v k="$kib" 'BEGIN { printf "%.0f", k / 1024 }')
  same_partition "$tool_state" "fastboot"
}

# Ours, the peer's and the tool's runs take turns, BENCH_RUNS times each, so that all see the
# same load; the figures are the medians.
sparse_times=() sparse_peaks=() sparse_peer_times=() tool_times=() tool_peaks=()
gzip_times=() gzip_peaks=() gzip_peer_times=() usb2_times=() usb2_peer_times=()
for ((run = 0; run < BENCH_RUNS; run++)); do
  flash_job sparse unlimited
  sparse_times+=("$RUN_SECONDS") sparse_peaks+=("$RUN_PEAK_MIB") sparse_sent=$SENT
  peer_job sparse unlimited "$work/pieces-sparse-kept"
  sparse_peer_times+=("$(plus "$RUN_SECONDS" $job_pauses)")
  tool_job
  tool_times+=("$RUN_SECONDS") tool_peaks+=("$RUN_PEAK_MIB")
  flash_job gzip unlimited 2
  gzip_times+=("$RUN_SECONDS") gzip_peaks+=("$RUN_PEAK_MIB") gzip_sent=$SENT
  peer_job gzip unlimited "$work/pieces-gzip-kept"
  gzip_peer_times+=("$(plus "$RUN_SECONDS" $job_pauses)")
  flash_job gzip_usb2 usb2 2
  usb2_times+=("$RUN_SECONDS")
  peer_job gzip_usb2 usb2 "$work/pieces-gzip-kept"
  usb2_peer_times+=("$RUN_SECONDS")
done
sparse_s=$(median "${sparse_times[@]}") sparse_peak=$(median "${sparse_peaks[@]}")
sparse_peer_s=$(median "${sparse_peer_times[@]}")
tool_s=$(median "${tool_times[@]}") tool_peak=$(median "${tool_peaks[@]}")
gzip_s=$(median "${gzip_times[@]}") gzip_peak=$(median "${gzip_peaks[@]}") gzip_peer_s=$(median "${gzip_peer_times[@]}")
usb2_s=$(median "${usb2_times[@]}") usb2_peer_s=$(median "${usb2_peer_times[@]}")

# Compression time of the first chunk alone, through the product's own pipeline.
head -c $chunk "$image" >"$work/first-chunk.img"
first_s=0
if [[ -x ${BENCH_BIN:-}/gzip_pipeline_bench ]]; then
  measure "$BENCH_BIN/gzip_pipeline_bench" pipeline "$work/first-chunk.img" $chunk 2
  first_s=$RUN_SECONDS
else
  echo "flash bench: no gzip_pipeline_bench in BENCH_BIN (run through bench/run.sh); first chunk counted as 0 s" >&2
fi
rm -rf "$work/first-chunk.img" "$work"/pieces-*
usb2_ideal=$(plus "$(plus "$usb2_peer_s" "$first_s")" $job_pauses)

echo "(image $((bytes >> 20)) MiB; sparse pieces $((sparse_sent >> 20)) MiB, gzip chunks $((gzip_sent >> 20)) MiB;" \
  "lab raw rate $lab_rate MB/s; first chunk compressed in $first_s s; partitions in $(dirname "$states"))" >&2
figure flash_sparse_time "$sparse_s" "$sparse_peer_s" s "lab peer sending and flashing the same pieces, + 1.2 s of job pauses" lower
figure flash_sparse_time_vs_bytes_only "$sparse_s" "$(lab_seconds "$sparse_sent")" s "lab moving the pieces' bytes, no flash" lower
figure flash_sparse_time_vs_tool "$sparse_s" "$tool_s" s "fastboot flash over TCP" lower
# The tool does not pause: where it flashes the image in little more than the job's 1.2 s of
# pauses, only the job's own work (its time less the pauses) tells which side moves the
# bytes faster.
figure flash_sparse_work_vs_tool "$(plus "$sparse_s" -$job_pauses)" "$tool_s" s "fastboot flash over TCP; ours less the 1.2 s of job pauses" lower
figure flash_sparse_peak_memory "$sparse_peak" "$tool_peak" MiB "fastboot flash over TCP" lower
figure flash_gzip2_time "$gzip_s" "$gzip_peer_s" s "lab peer sending and flashing the same chunks, + 1.2 s of job pauses" lower
figure flash_gzip2_time_vs_bytes_only "$gzip_s" "$(lab_seconds "$gzip_sent")" s "lab moving the chunks' bytes, no flash" lower
figure flash_gzip2_time_vs_tool "$gzip_s" "$tool_s" s "fastboot flash over TCP" lower
figure flash_gzip2_peak_memory "$gzip_peak" $((5 * chunk >> 20)) MiB "bound: five chunks" lower
figure flash_gzip2_usb2_time "$usb2_s" "$usb2_ideal" s "lab peer sending and flashing the chunks at 40 MB/s, + first chunk, + 1.2 s of job pauses" lower
