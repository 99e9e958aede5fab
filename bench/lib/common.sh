# Helpers for the benchmark scripts (sourced).

# How many times each side of a figure runs. Ours and the peer take turns, so that both see
# the same load on a shared machine, and the figure is the median of each side's runs.
BENCH_RUNS=${BENCH_RUNS:-3}

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One line about the machine the figures come from: its processor, cores and load average.
machine_line() {
  local model
  model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
  echo "machine: ${model:-unknown processor}, $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
}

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
