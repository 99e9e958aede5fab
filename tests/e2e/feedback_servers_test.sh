#!/usr/bin/env bash
# ctest-label: long
# Whole flash jobs reporting to each kind of Socket.IO server a controller may run: npm
# socket.io with its default transports (long-polling, then the upgrade to a WebSocket), with
# long-polling only and with WebSocket only, and Debian's python3-socketio in its threading
# mode (long-polling only). A real job on the lab and a simulated one deliver every report as
# an event, whole and in order, with the job's id and port path, over the transport the
# server allows; the device holds the images.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/feedbackserver.sh"

make_package
scenario phone "$(phone_scenario '')"

# With -part the seven steps share 100 percent by weight: 1, 1, 1, 1, 3, 3 and 1 MiB of 11
# (9.09, 18.18, 27.27, 36.36, 63.64, 90.91, 100 -> 99); then 100 but neither a success text
# nor a result.
simulated_events() {
  cat <<EOF2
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
EOF2
}

# KIND | LABEL | SERVER OPTIONS | TRANSPORT of the last event
servers=(
  "node|default transports||websocket"
  "node|long-polling only|--transports polling|polling"
  "node|WebSocket only|--transports websocket|websocket"
  "python|threading mode||polling"
)
for row in "${servers[@]}"; do
  IFS='|' read -r kind label options transport <<<"$row"
  use_server "$kind"
  read -ra options <<<"$options"

  name="$kind $label: real job"
  start_server "$work/real.jsonl" "${options[@]}"
  run_job phone -address "127.0.0.1:$port"
  stop_server
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: events" "$({ main_reports; finale success; } | as_events)" "$(received "$work/real.jsonl")"
  expect_eq "$name: transport" "$transport" "$(last_transport "$work/real.jsonl")"
  grep -q -e '\$\$' -e '刷机总进度' -e 'Successful flashing' "$work/out" && fail "$name: reports on the console"
  expect_eq "$name: last line" '<-------------flash over ---------------->' "$(tail -n 1 "$work/out")"
  expect_partition "$name: boot" boot "$pkg/img/boot.img"
  expect_partition "$name: system" system "$pkg/img/system.img"
  if [[ $label == "default transports" ]]; then
    grep -q '"type":"upgrade".*"transport":"websocket"' "$work/real.jsonl" || fail "$name: no upgrade"
  fi

  name="$kind $label: simulated job"
  # Every guarded operation answers at once with no text: the oem step expects none.
  recipe "${main_steps[0]}" "${main_steps[1]}" "oem: {args: device-info, timeout: {seconds: 5}}" "${main_steps[@]:3}"
  start_server "$work/sim.jsonl" "${options[@]}"
  "$flasher" --simulate -path "$pkg" -port 1-2 -id job-7 -address "127.0.0.1:$port" -part tables/part_2048M.json \
    >"$work/out" 2>"$work/err"
  status=$?
  stop_server
  expect_eq "$name: status" 1 "$status"
  expect_eq "$name: events" "$(simulated_events)" "$(received "$work/sim.jsonl")"
  recipe "${main_steps[@]}"
done

finish
