#!/usr/bin/env bash
# ctest-label: long
# The controller's server dies in the middle of a real job (killed: no orderly close) while
# the device takes the boot image. Started again at its address, it receives every later
# report, in order, from the job's own reconnection; never started again, everything it
# missed is on the job's standard output as console lines when the job ends. On a WebSocket
# the reports since the server's last ping come again too: nothing proved it read them.
# Either way the
# job flashes the device and reports success; over a WebSocket (npm socket.io, default
# transports) and over long-polling (Debian's python3-socketio, threading mode).
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/feedbackserver.sh"

make_package
# 1.5 MB/s: the boot image takes about two seconds to go down, and nothing is reported
# meanwhile, so the server dies between two reports.
scenario slow "$(phone_scenario ', "rate": 1500000')"
all_events=$({ main_reports; finale success; } | as_events)
kill_after=$(grep -n -x 'info|fastboot flash boot boot.img' <<<"$all_events" | cut -d: -f1)
before=$(head -n "$kill_after" <<<"$all_events")
after=$(tail -n +"$((kill_after + 1))" <<<"$all_events")

# expect_missed NAME KIND GOT: GOT, the events a restarted server received or the job printed
# as console lines, must be the events after the kill, preceded on a WebSocket (node) by
# repeats of those the first server was not seen to read: a tail of the job's events. Python's
# server takes long-polling only, where every event was answered for: no repeats.
expect_missed() {
  local count
  count=$(wc -l <<<"$3")
  if [[ $2 == python ]] || ((count < $(wc -l <<<"$after"))); then
    expect_eq "$1" "$after" "$3"
  else
    expect_eq "$1" "$(tail -n "$count" <<<"$all_events")" "$3"
  fi
}

for kind in node python; do
  use_server "$kind"

  name="$kind: server started again"
  start_server "$work/first.jsonl" --kill-after "$kill_after"
  first_pid=$server_pid
  run_job slow -address "127.0.0.1:$port" &
  job_pid=$!
  wait "$first_pid"
  start_server "$work/second.jsonl" --port "$port"
  wait "$job_pid"
  status=$?
  state=$work/slow-state  # run_job set it in the background shell only
  stop_server
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: events before" "$before" "$(received "$work/first.jsonl" --killed)"
  expect_missed "$name: events after" "$kind" "$(received "$work/second.jsonl")"
  grep -q '^feedback connection lost (.*); reconnecting, the events wait for it$' "$work/out" ||
    fail "$name: no line for the loss"
  grep -qx 'feedback connection made again' "$work/out" || fail "$name: no line for the new connection"
  grep -q '\$\$' "$work/out" && fail "$name: console lines although the server got everything"
  expect_partition "$name: boot" boot "$pkg/img/boot.img"
  expect_partition "$name: system" system "$pkg/img/system.img"

  name="$kind: server gone for good"
  start_server "$work/gone.jsonl" --kill-after "$kill_after"
  run_job slow -address "127.0.0.1:$port"
  wait "$server_pid" 2>/dev/null
  server_pid=""
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: events before" "$before" "$(received "$work/gone.jsonl" --killed)"
  # After the line that announces them, the missed reports as console lines, then the end.
  count=$(sed -n 's/^feedback server did not receive \([0-9]*\) event(s); they follow as console lines$/\1/p' "$work/out")
  missed=$(tail -n "${count:-0}" <<<"$all_events")
  [[ -n $count ]] && expect_missed "$name: missed events" "$kind" "$missed"
  expect_eq "$name: console lines" \
    "$(printf 'feedback server did not receive %d event(s); they follow as console lines\n' "${count:-0}"
      render console <<<"$missed"; printf '%s\n' '<-------------flash over ---------------->')" \
    "$(sed -n '/^feedback server did not receive/,$p' "$work/out")"
  expect_partition "$name: boot" boot "$pkg/img/boot.img"
  expect_partition "$name: system" system "$pkg/img/system.img"
done

# A server process stopped in the middle of a job (its system still takes the events), then
# killed after the job: every event it was not seen to read, the result included, is on
# standard output as console lines. The server may have read some of them before it
# stopped; those come twice, never none.
use_server node
name="node: server stopped, then killed"
start_server "$work/stopped.jsonl"
run_job slow -address "127.0.0.1:$port" &
job_pid=$!
wait_for "$kill_after" event "$work/stopped.jsonl"
kill -STOP "$server_pid"
wait "$job_pid"
status=$?
state=$work/slow-state
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null
server_pid=""
expect_eq "$name: status" 0 "$status"
got=$(received "$work/stopped.jsonl" --killed)
expect_eq "$name: events before the stop" "$(head -n "$(wc -l <<<"$got")" <<<"$all_events")" "$got"
count=$(sed -n 's/^feedback server did not receive \([0-9]*\) event(s); they follow as console lines$/\1/p' "$work/out")
if [[ -z $count ]]; then
  fail "$name: no console lines for the events the server did not read"
else
  ((count >= $(wc -l <<<"$after") && count <= $(wc -l <<<"$all_events"))) || fail "$name: $count events as console lines"
  expect_eq "$name: console lines" \
    "$(printf 'feedback server did not receive %d event(s); they follow as console lines\n' "$count"
      tail -n "$count" <<<"$all_events" | render console; printf '%s\n' '<-------------flash over ---------------->')" \
    "$(sed -n '/^feedback server did not receive/,$p' "$work/out")"
fi
expect_partition "$name: boot" boot "$pkg/img/boot.img"
expect_partition "$name: system" system "$pkg/img/system.img"

finish
