#!/usr/bin/env bash
# The feedback client in whole processes against the recording Socket.IO server: eight jobs
# reporting at once, each process returning from main right after close. (A server that goes
# away in the middle of a job: feedback_restart_test.sh.)
set -euo pipefail
server_dir="$ORVEK_SOURCE_DIR/tests/feedback-server"
probe="$ORVEK_BUILD_DIR/tests/feedback_probe"
work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the server recording into $1; sets server_pid and port.
start_server() {
  : >"$work/server.out"  # exists before the background server gets to open it
  node "$server_dir/server.js" --record "$1" >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do
    port=$(awk '/^listening/ {print $2}' "$work/server.out")
    [[ -n "$port" ]] && return 0
    sleep 0.1
  done
  fail "the feedback server did not start"
}

count_records() { grep -c "\"type\":\"$2\"" "$1" || true; }

wait_for_records() {  # FILE TYPE COUNT
  for _ in $(seq 100); do
    (( $(count_records "$1" "$2") >= $3 )) && return 0
    sleep 0.1
  done
  fail "expected $3 $2 records in $1, got $(count_records "$1" "$2")"
}

echo "== eight jobs at once"
start_server "$work/eight.jsonl"
jobs=()
pids=()
for i in $(seq 1 8); do
  jobs+=("job-$i:1-$i-2")
  "$probe" "127.0.0.1:$port" "job-$i" "1-$i-2" >"$work/probe-$i.out" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "probe $((i + 1)) exited with $?"
done
wait_for_records "$work/eight.jsonl" disconnect 8
for i in $(seq 1 8); do
  # Every report went to the server: the only line a probe printed is its over line.
  [[ "$(cat "$work/probe-$i.out")" == "<-------------flash over ---------------->" ]] ||
    fail "probe $i printed: $(cat "$work/probe-$i.out")"
done
python3 "$server_dir/check_events.py" "$work/eight.jsonl" "${jobs[@]}" || fail "events of the eight jobs"
kill "$server_pid"; wait "$server_pid" || true; server_pid=""

echo "== ok"
