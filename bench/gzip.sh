#!/usr/bin/env bash
# The gzip chunk pipeline at 256 MiB chunks and level 2 (every chunk read through and
# released), against pigz on as many threads as the pipeline compresses on (one per core the
# bench may run on, at most 8: two on a machine of two cores), the two taking turns
# BENCH_RUNS times each (the figures are the medians); its compressed size against one zlib
# stream per chunk at the same level; its peak memory against the bound of five chunks, also
# with a reader slow enough that the queue fills.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
image=$BENCH_IMAGE
chunk=$((256 << 20))
level=2
threads=$(nproc)
((threads > 8)) && threads=8
bytes=$(stat -c %s "$image")
warm "$image"

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }

ours_times=() ours_peaks=() peer_times=()
for ((run = 0; run < BENCH_RUNS; run++)); do
  measure "$BENCH_BIN/gzip_pipeline_bench" pipeline "$image" "$chunk" "$level"
  ours_times+=("$RUN_SECONDS") ours_peaks+=("$RUN_PEAK_MIB")
  ours_size=$(field compressed_bytes)
  measure bash -c "pigz -p $threads -$level -c '$image' >/dev/null"
  peer_times+=("$RUN_SECONDS")
done

measure "$BENCH_BIN/gzip_pipeline_bench" zlib "$image" "$chunk" "$level"
zlib_size=$(field compressed_bytes)

measure "$BENCH_BIN/gzip_pipeline_bench" pipeline "$image" "$chunk" "$level" SLOW
slow_peak=$RUN_PEAK_MIB

echo "(ours: ${ours_times[*]} s, pigz: ${peer_times[*]} s)" >&2
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
figure gzip_throughput "$(mbps "$(median "${ours_times[@]}")")" "$(mbps "$(median "${peer_times[@]}")")" MB/s "pigz -p $threads -$level" higher
figure gzip_compressed_size "$(mib "$ours_size")" "$(mib "$zlib_size")" MiB "zlib level $level, one stream per chunk" lower
figure gzip_peak_memory "$(median "${ours_peaks[@]}")" $((5 * chunk >> 20)) MiB "bound: five chunks" lower
figure gzip_peak_memory_slow_reader "$slow_peak" $((5 * chunk >> 20)) MiB "bound: five chunks" lower
