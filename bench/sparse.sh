#!/usr/bin/env bash
# Sparse splitting at 255 MiB (the split size for a 256 MiB download buffer), image in the
# page cache, every piece read through and released, against img2simg on the same image.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
image=$BENCH_IMAGE
split_mib=255
warm "$image"

best_ours=999999 ours_peak=0
for _ in 1 2; do
  measure "$BENCH_BIN/sparse_split_bench" "$image" "$split_mib"
  best_ours=$(awk -v a="$best_ours" -v b="$RUN_SECONDS" 'BEGIN { print (b < a) ? b : a }')
  ours_peak=$RUN_PEAK_MIB
done
pieces=$(field pieces)
best_peer=999999 peer_peak=0
for _ in 1 2; do
  measure img2simg "$image" /dev/null
  best_peer=$(awk -v a="$best_peer" -v b="$RUN_SECONDS" 'BEGIN { print (b < a) ? b : a }')
  peer_peak=$RUN_PEAK_MIB
done

echo "($pieces pieces of at most $split_mib MiB from a $(($(stat -c %s "$image") >> 20)) MiB image)" >&2
figure sparse_split_time "$best_ours" "$best_peer" s "img2simg IMAGE /dev/null" lower
figure sparse_split_peak_memory "$ours_peak" "$peer_peak" MiB "img2simg IMAGE /dev/null" lower
figure sparse_split_peak_memory_bound "$ours_peak" $((split_mib + 1 + 64)) MiB "bound: one piece + 64 MiB" lower
