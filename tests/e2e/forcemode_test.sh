#!/usr/bin/env bash
# "--force" through the real executable: the device at the port leaves ADB for its
# bootloader, and the cases where it cannot.
source "$(dirname "$0")/lab.sh"

# A stand-in adb on PATH records that the fixed command ran (and the real one is left alone).
stand_in_adb "$work"

scenario adb '{"devices": [
  {"name": "tablet", "mode": "adb", "port": "1-4", "serial": "TAB9",
   "after_adb_reboot": {"delay_ms": 300, "port": "1-4", "mode": "fastboot"}},
  {"name": "other", "mode": "adb", "port": "1-5", "serial": "OTHER"},
  {"name": "locked", "mode": "adb", "port": "1-6", "serial": "LOCK", "adb_auth": true},
  {"name": "fb", "port": "1-7", "serial": "FB"}]}'

# force_then_list PORT: --force at PORT, then (once the device is back) --list, on one bus.
force_then_list() {
  "$flasher" --force -port "$1" >"$work/force-out" 2>"$work/force-err"
  echo "status $?" >>"$work/force-out"
  sleep 1
  "$flasher" --list
}

# The ADB device reboots into fastboot and then shows in the list at its port.
rm -f "$work/adb-calls"
on_bus adb bash -c "$(declare -f force_then_list); flasher='$flasher' work='$work' force_then_list 1-4"
expect_eq "reboot: output" "adb stand-in: kill-server
ok
status 0" "$(cat "$work/force-out")"
expect_eq "reboot: adb ran once" "kill-server" "$(cat "$work/adb-calls")"
expect_eq "reboot: listed at its port" '{"all": [{"vendorId": 6353, "productId": 20192, "serial": "TAB9", "portPath": [1, 4], "speed": 3, "speed_desc": "USB 2.0 (\u9ad8\u901f)", "online": true}, {"vendorId": 6353, "productId": 20192, "serial": "FB", "portPath": [1, 7], "speed": 3, "speed_desc": "USB 2.0 (\u9ad8\u901f)", "online": true}], "length": 2}' "$(cat "$work/out")"
expect_eq "reboot: device log" "adb CNXN host::	CNXN
adb OPEN shell:reboot bootloader	OKAY, WRTE, CLSE, rebooting into the bootloader" \
  "$(grep $'^adb.*\t' "$work/adb-state/tablet/commands.log" || true)"
expect_eq "reboot: the other ADB device untouched" "" "$(grep '^adb' "$work/adb-state/other/commands.log" || true)"

# error cases: PORT EXPECTED_DEVICE_LOG_DEVICE
while IFS='|' read -r name port; do
  rm -f "$work/adb-calls"
  on_bus adb "$flasher" --force -port "$port"
  expect_eq "$name: output" "adb stand-in: kill-server
error" "$(cat "$work/out")"
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: adb ran" "kill-server" "$(cat "$work/adb-calls" 2>/dev/null)"
done <<'CASES'
no device at the port|1-9
fastboot device, no ADB interface|1-7
port text that does not read|1-x
port text with shell characters|1-4;touch pwned
CASES
[[ ! -e pwned && ! -e "$work/pwned" ]] || fail "shell characters reached a shell"

# A device that demands authentication: no key is offered, the mode fails.
on_bus adb "$flasher" --force -port 1-6
expect_eq "auth: output" "adb stand-in: kill-server
error" "$(cat "$work/out")"
expect_eq "auth: status" 0 "$status"
expect_eq "auth: demanded and stays in ADB" "adb CNXN host::	AUTH demanded" \
  "$(grep '^adb' "$work/adb-state/locked/commands.log")"

# Other separators are read as the transport reads port paths.
on_bus adb "$flasher" --force -port 1.4
expect_eq "dotted port: output" "adb stand-in: kill-server
ok" "$(cat "$work/out")"

# Without adb on PATH the shell complains and the switch is tried all the same.
mkdir -p "$work/empty"
on_bus adb env PATH="$work/empty" "$flasher" --force -port 1-4
expect_eq "no adb: output" "ok" "$(cat "$work/out")"
grep -q "adb" "$work/err" || fail "no adb: no complaint from the shell"

# "--force" without "-port" is a normal job: banner, then the port prompt.
on_bus adb "$flasher" --force -path "$work/none"
grep -q -- '--- Available ports:' "$work/err" || fail "force without port: no prompt"
! grep -q "adb stand-in" "$work/out" || fail "force without port: adb ran"
expect_eq "force without port: status" 1 "$status"

finish
