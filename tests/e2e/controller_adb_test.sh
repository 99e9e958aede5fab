#!/usr/bin/env bash
# The bench controller with --adb-ports: a phone that comes in with ADB is sent to its
# bootloader and flashed; once flashed, the same phone booting into its system with ADB is left
# there (no sysfs in the lab tells when it left); another phone showing at that port is flashed.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

stand_in_adb "$work"  # "--force" runs "adb kill-server": never the machine's own adb
make_package
make_package_without_continue

# adb_phone NAME SERIAL: a phone at 1-5 in ADB mode that reboots into fastboot there
adb_phone() {
  bench_phone "$1" 1-5 "$2" ', "mode": "adb", "after_adb_reboot": {"delay_ms": 300, "port": "1-5", "mode": "fastboot"}'
}
scenario adb "{\"devices\": [$(adb_phone tablet TAB1)]}"

# mode_of DEVICE: fastboot, adb or absent
mode_of() {
  $VUSBCTL state "$1" | /usr/bin/python3 -c 'import json, sys
s = json.load(sys.stdin)
print(s["mode"] if s.get("present") else "absent")'
}

adb_story() {
  start_controller adb --adb-ports 1-5 || return
  wait_api "the ADB phone flashed" api/jobs '[j["result"] for j in d] == ["success"]' 60 || return
  grep -q '^controller: 1-5: a device in ADB mode was sent to its bootloader$' "$work/adb.log" ||
    fail "no line for the ADB phone"
  holds_image "tablet" tablet boot "$pkg/img/boot.img"
  holds_image "tablet" tablet system "$pkg/img/system.img"

  # The flashed phone boots with ADB: left in its system, not flashed again.
  $VUSBCTL replug tablet --mode adb >/dev/null
  local i
  for i in $(seq 150); do [[ $(mode_of tablet) == adb ]] && break; sleep 0.1; done
  sleep 6  # more than the 5 s between two --force
  expect_eq "the flashed phone left in its system" adb "$(mode_of tablet)"
  expect_eq "the flashed phone not flashed again" 1 "$(sql 'SELECT COUNT(*) FROM jobs')"

  # Another phone at that port.
  $VUSBCTL unplug tablet >/dev/null
  $VUSBCTL add "$(bench_phone tablet2 1-5 TAB2)" >/dev/null
  wait_api "the next phone flashed" api/jobs '[(j["serial"], j["result"]) for j in d] == [("TAB2", "success"), ("TAB1", "success")]' 60
  holds_image "tablet2" tablet2 system "$pkg/img/system.img"
}

on_bench_bus adb adb_story adb_phone mode_of
finish
