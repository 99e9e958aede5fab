#!/usr/bin/env bash
# ctest-label: long
# Whole flash processes reporting to the recording Socket.IO server: a real job on the lab
# (the device moving to another port on the way, the server pinging every second through a
# job of several seconds) delivers every report as an event, in order, with the job's id and
# the port path it was given; a simulated job that fails sends what it reported before; and
# addresses that lead nowhere leave the job to the console. (Every kind of server, and a
# server that dies in the middle of a job: feedback_servers_test.sh, feedback_restart_test.sh.)
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/feedbackserver.sh"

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

# --- a simulated job that fails ends at once with its text on standard error; the events it
# sent before still arrive, and the client leaves the namespace instead of dropping the line.
# (Every guarded operation answers at once with no text: the oem step expects none.)
name="simulated job that fails"
recipe "${main_steps[0]}" "${main_steps[1]}" "oem: {args: device-info, timeout: {seconds: 5}}" "${main_steps[@]:3}"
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
