#!/usr/bin/env bash
# A download through the virtual USB lab, against the lab's own unlimited bulk rate.
#   bench/download.sh [SIZE_MIB] [ROUNDS]
# The lab's rate is that of its C peer on libusb sending the same file's bytes in 1 MiB
# transfers from memory (read in before its timing starts; the data phase only); ours is the
# whole FastbootCommands::Download of the file from the page cache (command, DATA, 1 MiB
# writes, OKAY). The peer's rate for one patterned 1 MiB buffer sent again and again is shown
# too: it stays in the processor's cache and flatters the lab. The three take turns, ROUNDS
# times (default BENCH_RUNS); the figures are the medians.
# Goal: ours >= 80% of the lab's rate for the file's bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.sh
build=${ORVEK_BUILD_DIR:-build}
size_mib=${1:-256}
rounds=${2:-$BENCH_RUNS}
probe=$build/tests/usbprobe
peer=$build/tools/vusb/tests/vusb_libusb_peer
for tool in "$probe" "$peer"; do
  [[ -x $tool ]] || { echo "download bench: $tool is missing; build the project first" >&2; exit 1; }
done
work=bench/work/download
mkdir -p "$work"
image=$work/image-${size_mib}M.bin
[[ -s $image ]] || head -c $((size_mib << 20)) /dev/urandom > "$image"
cat > "$work/bus.json" <<JSON
{"devices": [{"name": "phone", "port": "1-2", "serial": "BENCH", "max_download_size": "$((size_mib * 2))M"}]}
JSON
cat "$image" > /dev/null  # into the page cache, as the peer's buffer is in memory

# Rounds alternate the two, so that both see the same load on a shared machine. Each run
# downloads twice on its bus and keeps the second: the first maps the device's buffer.
bytes=$((size_mib << 20))
lab_rates=() pattern_rates=() ours_rates=()
for _ in $(seq "$rounds"); do
  lab_rates+=("$(ORVEK_BUILD_DIR=$build tools/vusb/with-vusb "$work/bus.json" -- \
    "$peer" open 1-2 claim memfile "$image" 1048576 memfile "$image" 1048576 | awk '/^memfile OK/ {r = $5} END {print r}')")
  pattern_rates+=("$(ORVEK_BUILD_DIR=$build tools/vusb/with-vusb "$work/bus.json" -- \
    "$peer" open 1-2 claim pattern $bytes 1048576 pattern $bytes 1048576 | awk '/^pattern OK/ {r = $5} END {print r}')")
  ours_rates+=("$(ORVEK_BUILD_DIR=$build tools/vusb/with-vusb "$work/bus.json" -- \
    "$probe" connect 1-2 - - timeddownload "$image" timeddownload "$image" | awk '/^downloaded/ {r = $4} END {print r}')")
done
lab=$(median "${lab_rates[@]}") pattern=$(median "${pattern_rates[@]}") ours=$(median "${ours_rates[@]}")
lab=${lab%.*} pattern=${pattern%.*} ours=${ours%.*}
ratio=$((100 * ours / lab))
echo "download ${size_mib} MiB through the lab: lab raw ${lab} MB/s (the file's bytes from memory;" \
  "one cached 1 MiB buffer: ${pattern} MB/s), orvek ${ours} MB/s, ratio ${ratio}% (goal >= 80%)"
