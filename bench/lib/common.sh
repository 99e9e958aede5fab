# Helpers for the benchmark scripts (sourced).

# Runs a command; sets RUN_SECONDS (wall) and RUN_PEAK_MIB (peak resident memory) and
# RUN_OUTPUT (its standard output).
measure() {
  local stats
  stats=$(mktemp)
  RUN_OUTPUT=$(/usr/bin/time -f "%e %M" -o "$stats" "$@")
  read -r RUN_SECONDS peak_kib <"$stats"
  RUN_PEAK_MIB=$(awk -v k="$peak_kib" 'BEGIN { printf "%.0f", k / 1024 }')
  rm -f "$stats"
}

# The value of key=value in RUN_OUTPUT.
field() {
  sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$RUN_OUTPUT"
}

# figure NAME OURS PEER UNIT PEER_NAME higher|lower
# Prints the figure line; the ratio is > 1 when ours is better (higher or lower as said).
figure() {
  local name=$1 ours=$2 peer=$3 unit=$4 peer_name=$5 better=$6
  awk -v n="$name" -v o="$ours" -v p="$peer" -v u="$unit" -v pn="$peer_name" -v b="$better" 'BEGIN {
    r = (b == "higher") ? o / p : p / o
    printf "%s: ours %s %s | peer %s %s (%s) | ratio %.2f\n", n, o, u, p, u, pn, r
  }'
}

# Reads a file once so that it is in the page cache.
warm() { cat "$1" >/dev/null; }
