#!/usr/bin/env bash
# Sparse splitting at 255 MiB (the split size for a 256 MiB download buffer), image in the
# page cache, every piece read through and released, against img2simg on the same image;
# the two take turns, BENCH_RUNS times each, and the figures are the medians.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
image=$BENCH_IMAGE
split_mib=255
warm "$image"

ours_times=() ours_peaks=() peer_times=() peer_peaks=()
for ((run = 0; run < BENCH_RUNS; run++)); do
  measure "$BENCH_BIN/sparse_split_bench" "$image" "$split_mib"
  ours_times+=("$RUN_SECONDS") ours_peaks+=("$RUN_PEAK_MIB")
  pieces=$(field pieces)
  measure img2simg "$image" /dev/null
  peer_times+=("$RUN_SECONDS") peer_peaks+=("$RUN_PEAK_MIB")
done

echo "($pieces pieces of at most $split_mib MiB from a $(($(stat -c %s "$image") >> 20)) MiB image;" \
  "ours: ${ours_times[*]} s, img2simg: ${peer_times[*]} s)" >&2
ours_peak=$(median "${ours_peaks[@]}")
figure sparse_split_time "$(median "${ours_times[@]}")" "$(median "${peer_times[@]}")" s "img2simg IMAGE /dev/null" lower
figure sparse_split_peak_memory "$ours_peak" "$(median "${peer_peaks[@]}")" MiB "img2simg IMAGE /dev/null" lower
figure sparse_split_peak_memory_bound "$ours_peak" $((split_mib + 1 + 64)) MiB "bound: one piece + 64 MiB" lower
