#!/usr/bin/env bash
# In one boot, the platform's own host tools (Debian's fastboot and adb) and the flasher's
# "--force" talk over the Linux kernel's USB stack to the emulated devices: an independent
# host agrees with the device models over real USB.
source "$(dirname "$0")/klab.sh"
MIB=1048576

if ! in_guest; then
  head -c $((2 * MIB)) /dev/urandom >"$work/boot.img"
  scenario '{"devices": [
    {"name": "phone", "port": "1-2", "serial": "KL01", "partitions": {"boot": "16M"}},
    {"name": "other", "mode": "adb", "port": "1-3", "serial": "ADB3"},
    {"name": "tablet", "mode": "adb", "port": "1-4", "serial": "TAB9",
     "after_adb_reboot": {"delay_ms": 300, "port": "1-4", "mode": "fastboot"}}]}'
  boot --timeout 400

  expect_partition "fastboot flash" phone boot "$work/boot.img"
  expect_eq "fastboot: commands" "getvar:product	OKAY vusb
getvar:max-download-size	OKAY 0x10000000
download:00200000	DATA 2097152
data	OKAY 2097152 bytes
flash:boot	OKAY raw 2097152 bytes at 0" "$(commands phone | grep -v '^getvar:\(is-logical\|has-slot\|partition-type\|partition-size\|is-userspace\|current-slot\|slot-count\|max-fetch-size\)')"
  grep -q $'^adb OPEN shell:reboot bootloader\t' "$work/state/tablet/commands.log" ||
    fail "force: the tablet was not asked to reboot: $(cat "$work/state/tablet/commands.log")"
  expect_eq "force: the other ADB device was not rebooted" "" \
    "$(grep '^adb OPEN' "$work/state/other/commands.log" || true)"
  finish
fi

"$wait_usb" 18d1:4ee0 1 60 || fail "the fastboot device did not come up"
"$wait_usb" 18d1:4ee7 2 60 || fail "the ADB devices did not come up"

# --- adb: its server finds both ADB devices and completes the handshake with each
adb start-server >/dev/null 2>&1
adb devices >"$out" 2>"$err"
expect_eq "adb devices" "ADB3	device
TAB9	device" "$(grep -P '\t' "$out" | sort)"

# --- fastboot: listed, a variable read, an image flashed (compared on the host after the boot)
fastboot devices >"$out" 2>"$err"
expect_eq "fastboot devices" "KL01	fastboot" "$(cat "$out")"
fastboot -s KL01 getvar product >"$out" 2>"$err"
expect_eq "fastboot getvar" "product: vusb" "$(grep '^product:' "$err")"
fastboot -s KL01 flash boot "$work/boot.img" >"$out" 2>"$err"
status=$?
expect_eq "fastboot flash: status" 0 "$status"
grep -q "Writing 'boot'.*OKAY" "$err" || fail "fastboot flash: $(cat "$err")"

# --- --force: the flasher stops the adb server, sends the tablet to its bootloader over
# ADB, and the tablet comes back at the same port as a fastboot device
run_flasher --force -port 1-4
expect_eq "force: status" 0 "$status"
expect_eq "force: result" "ok" "$(tail -n 1 "$out")"
"$wait_usb" 18d1:4ee0 2 20 || fail "force: the tablet did not come back in fastboot mode"
run_flasher --list
grep -q '"serial": "TAB9", "portPath": \[1, 4\], "speed": 3' "$out" || fail "force: not listed: $(cat "$out")"
fastboot -s TAB9 getvar serialno >"$out" 2>"$err"
expect_eq "force: the platform's fastboot sees the tablet" "serialno: TAB9" "$(grep '^serialno:' "$err")"
adb kill-server >/dev/null 2>&1

finish
