#!/usr/bin/env bash
# Cutting an image already in sparse format (img2simg of the 2 GiB benchmark image) into
# pieces of a 256 MiB download buffer, image in the page cache, against simg2simg writing its
# pieces to memory-backed files. Ours is measured twice: every piece read through once, as
# the download reads it (the copy that any transfer makes), and the pieces only made, their
# raw data left in the file until a download reads it. The runs take turns, several times;
# the figures are the medians, beside the load average of the run.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
max_bytes=268435456
runs=$BENCH_RUNS
sparse=$BENCH_WORK/system.simg
[[ -s $sparse ]] || img2simg "$BENCH_IMAGE" "$sparse"
warm "$sparse"
out_dir=$(mktemp -d "${BENCH_PEER_DIR:-/dev/shm}/resplit-XXXXXX")
trap 'rm -rf "$out_dir"' EXIT

load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
ours_times=() ours_peaks=() cut_times=() peer_times=() peer_peaks=()
for ((run = 0; run < runs; run++)); do
  measure "$BENCH_BIN/sparse_resplit_bench" "$sparse" "$max_bytes"
  ours_times+=("$RUN_SECONDS") ours_peaks+=("$RUN_PEAK_MIB")
  pieces=$(field pieces)
  measure "$BENCH_BIN/sparse_resplit_bench" "$sparse" "$max_bytes" cut
  cut_times+=("$(field seconds)")
  measure simg2simg "$sparse" "$out_dir/piece" "$max_bytes"
  peer_times+=("$RUN_SECONDS") peer_peaks+=("$RUN_PEAK_MIB")
  peer_pieces=$(ls "$out_dir" | wc -l)
  rm -f "$out_dir"/piece.*
done
load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)

echo "($runs runs each, in turn; $pieces pieces (simg2simg: $peer_pieces) of at most $max_bytes bytes" \
  "from a $(($(stat -c %s "$sparse") >> 20)) MiB sparse image of $(($(stat -c %s "$BENCH_IMAGE") >> 20)) MiB;" \
  "load average $load_before before, $load_after after)" >&2
echo "  ours: ${ours_times[*]} s, ${ours_peaks[*]} MiB; cut only: ${cut_times[*]} s;" \
  "simg2simg: ${peer_times[*]} s, ${peer_peaks[*]} MiB" >&2
peer_name="simg2simg IN OUT $max_bytes"
figure sparse_resplit_time "$(median "${ours_times[@]}")" "$(median "${peer_times[@]}")" s "$peer_name" lower
figure sparse_resplit_cut_time "$(median "${cut_times[@]}")" "$(median "${peer_times[@]}")" s "$peer_name" lower
figure sparse_resplit_peak_memory "$(median "${ours_peaks[@]}")" "$(median "${peer_peaks[@]}")" MiB "$peer_name" lower
figure sparse_resplit_peak_memory_bound "$(median "${ours_peaks[@]}")" $((max_bytes / 1048576 + 64)) MiB \
  "bound: one piece + 64 MiB" lower
