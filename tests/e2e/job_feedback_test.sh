#!/usr/bin/env bash
# ctest-label: long
# Whole flash processes reporting to the recording Socket.IO server: a real job on the lab
# (the device moving to another port on the way, the server pinging every second through a
# job of several seconds) and simulated jobs deliver every report as an event, in order, with
# the job's id and the port path it was given; a server that goes away in the middle of a job,
# and addresses that lead nowhere, leave the job to the console.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
server_dir=$ORVEK_SOURCE_DIR/tests/feedback-server
server_pid=""
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# start_server FILE [SERVER OPTIONS...]: records into FILE; sets server_pid and port
start_server() {
  local record=$1
  shift
  rm -f "$work/server.out"
  node "$server_dir/server.js" --record "$record" "$@" >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do
    port=$(awk '/^listening/ {print $2}' "$work/server.out" 2>/dev/null)
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  fail "the feedback server did not start"
  exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null; server_pid=""; }

# wait_for COUNT TYPE FILE: until FILE holds COUNT records of TYPE
wait_for() {
  for _ in $(seq 200); do
    (($(grep -c "\"type\":\"$2\"" "$3") >= $1)) && return 0
    sleep 0.05
  done
  fail "fewer than $1 $2 records in $3"
}

# The reports of a job as events (what render gives the console, without lines of the lower layers)
as_events() { grep -v -e '^line|' -e '^over|'; }
received() { python3 "$server_dir/reports.py" "$1" job-7 1-2; }

make_package
scenario phone "$(phone_scenario '')"

# --- a real job: the device comes back at 2-1 at SuperSpeed after the storage size; the
# device takes 1.5 MB/s, so the job lasts about four of the server's one-second pings.
name="real job"
scenario slow "$(phone_scenario ', "rate": 1500000, "faults": [{"type": "replug", "command": "getvar:storage",
  "return": {"port": "2-1", "speed": "super"}}]')"
start_server "$work/real.jsonl" --ping-interval 1000 --ping-timeout 1000
run_job slow -address "127.0.0.1:$port"
stop_server
expect_eq "$name: status" 0 "$status"
expected=$({ main_reports; finale success; } | as_events |
  sed 's/^info|执行 fastboot stage img\/stage.bin$/&\ninfo|notification@switch usb speed: USB 3.0 (超高速)/')
# The port path stays the one given on the command line after the device moved.
expect_eq "$name: events" "$expected" "$(received "$work/real.jsonl")"
(($(grep -c '"type":"pong"' "$work/real.jsonl") >= 3)) || fail "$name: fewer than 3 pongs in a job of several pings"
# Nothing went to the console but the lower layers' own lines and the over line.
grep -q -e '\$\$' -e '刷机总进度' -e 'Successful flashing' "$work/out" && fail "$name: reports on the console"
expect_eq "$name: last line" '<-------------flash over ---------------->' "$(tail -n 1 "$work/out")"
expect_partition "$name: boot" boot "$pkg/img/boot.img"
expect_partition "$name: system" system "$pkg/img/system.img"

# --- simulated jobs: every guarded operation answers at once, so only the step texts and
# the shares go out. With -part the seven steps share 100 percent by weight: 1, 1, 1, 1, 3, 3
# and 1 MiB of 11 (9.09, 18.18, 27.27, 36.36, 63.64, 90.91, 100 -> 99); then 100 but neither
# a success text nor a result.
name="simulated job"
recipe "${main_steps[0]}" "${main_steps[1]}" "oem: {args: device-info, timeout: {seconds: 5}}" "${main_steps[@]:3}"
start_server "$work/sim.jsonl"
"$flasher" --simulate -path "$pkg" -port 1-2 -id job-7 -address "127.0.0.1:$port" -part tables/part_2048M.json \
  >"$work/out" 2>"$work/err"
status=$?
stop_server
expect_eq "$name: status" 1 "$status"
expect_eq "$name: events" "$(as_events <<EOF
info|Use the configured partition table: ['tables/part_2048M.json']
info|---》Start flashing the device
info|执行 fastboot getvar storage
progress|9
info|执行 fastboot stage img/stage.bin
progress|18
info|执行 fastboot oem device-info
progress|27
info|fastboot flash ptable part_2048M.json
progress|36
info|fastboot flash boot boot.img
progress|64
info|fastboot flash system system.img
progress|91
info|run fastboot continue
progress|99
progress|100
EOF
)" "$(received "$work/sim.jsonl")"

# A simulated job that fails ends at once with its text on standard error; the events it sent
# before still arrive, and the client leaves the namespace instead of dropping the line.
name="simulated job that fails"
start_server "$work/simfail.jsonl"
"$flasher" --simulate -path "$pkg" -port 1-2 -id job-7 -address "127.0.0.1:$port" >"$work/out" 2>"$work/err"
status=$?
wait_for 1 disconnect "$work/simfail.jsonl"
stop_server
expect_eq "$name: status" 1 "$status"
expect_eq "$name: events" "$(as_events <<EOF
info|---》Start flashing the device
info|执行 fastboot getvar storage
progress|4
info|执行 fastboot stage img/stage.bin
progress|8
info|执行 fastboot oem device-info
progress|11
info|match partition table: ['tables/part_{storage}.json']
EOF
)" "$(received "$work/simfail.jsonl")"
grep -q '^【Code】 20014$' "$work/err" || fail "$name: no failure text on standard error"
recipe "${main_steps[@]}"

# --- the server stops in the middle of a real job: the next send prints its failure text,
# that report and all later ones fall back to plain lines and the bar, the job runs to its end.
name="server stops mid-job"
scenario slower "$(phone_scenario ', "rate": 1000000')"
start_server "$work/stop.jsonl"
run_job slower -address "127.0.0.1:$port" &
job_pid=$!
wait_for 1 connect "$work/stop.jsonl"
# Stopped while boot goes down (about 3 s in): after the ptable flash line.
for _ in $(seq 200); do grep -q 'fastboot flash boot' "$work/stop.jsonl" && break; sleep 0.05; done
stop_server
wait "$job_pid"
status=$?
expect_eq "$name: status" 0 "$status"
grep -q '^cannot emit "feedback_[a-z_]*": ' "$work/out" || fail "$name: no failure text"
expect_eq "$name: fallback lines" "$(printf '%s\n' 'fastboot flash system system.img' 'run fastboot continue' '---》Successful flashing!')" \
  "$(grep -x -e 'fastboot flash system system.img' -e 'run fastboot continue' -e '---》Successful flashing!' "$work/out")"
grep -q "刷机总进度: 96%" "$work/out" || fail "$name: no bar after the break"
grep -q '\$\$' "$work/out" && fail "$name: console lines after the break"
expect_eq "$name: last line" '<-------------flash over ---------------->' "$(tail -n 1 "$work/out")"
expect_partition "$name: system" system "$pkg/img/system.img"

# --- addresses that lead nowhere: one attempt, then console lines; a server that accepts the
# TCP connection and closes it at once sees exactly one attempt.
recipe "getvar: {args: storage, timeout: {seconds: 10}}"
start_server "$work/raw.jsonl" --raw-tcp
raw_port=$port
for address in "127.0.0.1:$raw_port" "127.0.0.1" "no-such-host.invalid:80" "127.0.0.1:1:extra"; do
  name="address $address"
  run_job phone -address "$address"
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: console lines" "$(printf '$$%s$$\n' 'info$$---》Start flashing the device' 'info$$执行 fastboot getvar storage' \
    'info$$6' 'progress$$99' 'progress$$100' 'info$$---》Successful flashing!' 'result$$success')" \
    "$(grep '^\$\$' "$work/out")"
done
stop_server
expect_eq "connection attempts at the closing server" 1 "$(grep -c '"type":"tcp-connection"' "$work/raw.jsonl")"

finish
