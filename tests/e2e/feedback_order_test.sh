#!/usr/bin/env bash
# ctest-label: long
# Events in order on every transport, on a loaded machine: the recording server, eight
# stand-in jobs sending hundreds of events as fast as they can, a simulated flash job, and
# three processes that only burn the processor, all on the same two cores. The server's
# record of each job is exactly that job's sequence: nothing lost, doubled or out of order,
# with npm socket.io long-polling only, WebSocket only and long-polling upgraded to a
# WebSocket, and with python3-socketio (long-polling; its handlers run in turn, as
# docs/controller.md asks of such a server).
set -uo pipefail
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/checks.sh"
server_dir=$ORVEK_SOURCE_DIR/tests/feedback-server
probe=$ORVEK_BUILD_DIR/tests/feedback_probe
flasher=${ORVEK_FLASHER:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-e2e-XXXXXX")
server_pid=""
burners=()
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  ((${#burners[@]})) && kill "${burners[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Two of the cores this test may use, for everything it starts (taskset runs the program
# itself, so that $! is the program's own process).
cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
for _ in 1 2 3; do
  taskset -c "$cores" sh -c 'while :; do :; done' >/dev/null 2>&1 </dev/null &
  burners+=($!)
done

server=(node "$server_dir/server.js")
start_server() {  # RECORD [SERVER OPTIONS...]: sets server_pid and port
  local record=$1
  shift
  : >"$work/server.out"
  taskset -c "$cores" "${server[@]}" --record "$record" "$@" >"$work/server.out" &
  server_pid=$!
  port=""
  for _ in $(seq 300); do
    port=$(awk '/^listening/ {print $2}' "$work/server.out")
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  fail "the feedback server did not start"
  exit 1
}
# stop_server: once every client has left (COUNT disconnect records in RECORD), stop it.
stop_server() {
  local record=$1 count=$2
  for _ in $(seq 300); do
    (($(grep -c '"type":"disconnect"' "$record") >= count)) && break
    sleep 0.1
  done
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}

logs=300
while IFS='|' read -r label kind options; do
  read -ra options <<<"$options"
  # Debian's python3-socketio in its threading mode takes long-polling only.
  case $kind in
    node) server=(node "$server_dir/server.js") ;;
    python) server=(/usr/bin/python3 "$server_dir/server.py") ;;
  esac
  record=$work/$label.jsonl
  start_server "$record" "${options[@]}"
  jobs=()
  pids=()
  for i in $(seq 8); do
    jobs+=("job-$i:1-$i")
    taskset -c "$cores" "$probe" "127.0.0.1:$port" "job-$i" "1-$i" "$logs" >"$work/probe-$i.out" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail "$label: probe $((i + 1)) exited with $?"
  done
  stop_server "$record" 8
  for i in $(seq 8); do
    expect_eq "$label: probe $i printed only its over line" "<-------------flash over ---------------->" \
      "$(cat "$work/probe-$i.out")"
  done
  python3 "$server_dir/check_events.py" --logs "$logs" "$record" "${jobs[@]}" || fail "$label: the events of the jobs"
done <<'TRANSPORTS'
long-polling only|node|--transports polling
WebSocket only|node|--transports websocket
long-polling, then a WebSocket|node|
python-socketio, long-polling|python|
TRANSPORTS
server=(node "$server_dir/server.js")

# The real executable: a simulated job of three steps, long-polling only, again and again.
mkdir -p "$work/pkg"
printf '%s\n' 'version: 1.0' 'support: [x]' 'actions:' '  - getvar: {args: a, timeout: {seconds: 10}}' \
  '  - getvar: {args: b, timeout: {seconds: 10}}' '  - getvar: {args: c, timeout: {seconds: 10}}' \
  >"$work/pkg/fastboot.yaml"
expected="info|---》Start flashing the device
info|执行 fastboot getvar a
progress|33
info|执行 fastboot getvar b
progress|67
info|执行 fastboot getvar c
progress|99
progress|100"
for run in $(seq 10); do
  start_server "$work/sim.jsonl" --transports polling
  taskset -c "$cores" "$flasher" --simulate -path "$work/pkg" -port 1-2 -id job-7 -address "127.0.0.1:$port" \
    >"$work/out" 2>"$work/err"
  stop_server "$work/sim.jsonl" 1
  expect_eq "simulated job, run $run" "$expected" "$(python3 "$server_dir/reports.py" "$work/sim.jsonl" job-7 1-2)"
  grep -q '\$\$' "$work/out" && fail "simulated job, run $run: console lines: $(grep '\$\$' "$work/out")"
done

finish
