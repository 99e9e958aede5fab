#!/usr/bin/env bash
# The one line on standard error that says what a device failure at the start of a job
# means, through the real executable on the lab: a device another program holds (BUSY), a
# port with no fastboot device while others are elsewhere on the bus, and a bus with none;
# the job's own report is unchanged and nothing reaches the devices.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
probe=$ORVEK_BUILD_DIR/tests/usbprobe

mkdir -p "$pkg/img"
head -c 5000 /dev/urandom >"$pkg/img/boot.img"
recipe "flash: {partition: boot, file: img/boot.img, timeout: {seconds: 30}}"

# The report of a job whose device could not be opened, as console lines.
init_failure() {
  printf '%s\n' '$$info$$Flashing failed!$$' '$$error$$' '【Code】 20006' \
    '【Reason】Fastboot device initialization failed' "【Detail】$1\$\$" \
    '$$result$$fail$$' '<-------------flash over ---------------->'
}

# --- Another program holds the device: the job is refused BUSY and says so.
scenario two '{"devices": [{"name": "phone", "port": "1-2", "serial": "H1", "partitions": {"boot": "1M"}},
  {"name": "other", "port": "1-5", "serial": "H2", "partitions": {"boot": "1M"}}]}'
busy_job() {
  "$probe" open 1-2 - - sleep 10000 >/dev/null &
  local holder=$!
  for _ in $(seq 250); do $VUSBCTL state phone | grep -q '"claimed": true' && break; sleep 0.02; done
  "$ORVEK_FLASHER" -path "$PKG" -port 1-2 -id job-9 --console
  local status=$?
  kill "$holder"
  wait "$holder" 2>/dev/null
  return $status
}
export -f busy_job
export probe PKG=$pkg ORVEK_FLASHER=$flasher
name="busy device"
on_bus two bash -c busy_job
expect_eq "$name: status" 1 "$status"
expect_eq "$name: stderr" "orvek-flasher: the device at port 1-2 is held by another program (LIBUSB_ERROR_BUSY): another flash job, a fastboot or adb tool, or a kernel driver has claimed its interface; end that program, or wait for it, then start the job again" "$(cat "$work/err")"
expect_eq "$name: report" "$(init_failure 'LIBUSB_ERROR_BUSY [-6]')" "$(sed -n '/Flashing failed!/,$p' "$work/out")"
expect_eq "$name: nothing sent" "" "$(grep -hv '^@' "$work/two-state"/*/commands.log)"

# --- A port with no fastboot device: the line names the ports where they are.
scenario three '{"devices": [{"name": "phone", "port": "1-2", "serial": "H1"},
  {"name": "other", "port": "2-1", "serial": "H2"},
  {"name": "tablet", "port": "1-4", "serial": "T1", "mode": "adb"}]}'
name="wrong port"
on_bus three "$flasher" -path "$pkg" -port 1-3 -id job-9 --console
expect_eq "$name: status" 1 "$status"
expect_eq "$name: stderr" "orvek-flasher: no fastboot device at port 1-3; fastboot devices are at ports 1-2, 2-1" \
  "$(cat "$work/err")"
expect_eq "$name: report" "$(init_failure 'No device available, or it is in the wrong configuration.')" \
  "$(sed -n '/Flashing failed!/,$p' "$work/out")"
expect_eq "$name: nothing sent" "" "$(grep -hv '^@' "$work/three-state"/*/commands.log)"

scenario one '{"devices": [{"name": "phone", "port": "1-2", "serial": "H1"}]}'
name="wrong port, one device"
on_bus one "$flasher" -path "$pkg" -port 1-3 -id job-9 --console
expect_eq "$name: stderr" "orvek-flasher: no fastboot device at port 1-3; the fastboot device is at port 1-2" \
  "$(cat "$work/err")"

scenario adbonly '{"devices": [{"name": "tablet", "port": "1-4", "serial": "T1", "mode": "adb"}]}'
name="no fastboot device on the bus"
on_bus adbonly "$flasher" -path "$pkg" -port 1-4 -id job-9 --console
expect_eq "$name: status" 1 "$status"
expect_eq "$name: stderr" "orvek-flasher: no fastboot device at port 1-4; there is no fastboot device on the bus" \
  "$(cat "$work/err")"

finish
