#!/usr/bin/env bash
# In one boot, the platform's own host tools (Debian's fastboot and adb) and the flasher's
# "--force" talk over the Linux kernel's USB stack to the emulated devices: an independent
# host agrees with the device models over real USB. A device whose serial cannot be read
# sits on the same bus.
source "$(dirname "$0")/klab.sh"
MIB=1048576

if ! in_guest; then
  head -c $((2 * MIB)) /dev/urandom >"$work/boot.img"
  scenario '{"devices": [
    {"name": "phone", "port": "1-2", "serial": "KL01", "partitions": {"boot": "16M"}},
    {"name": "other", "mode": "adb", "port": "1-3", "serial": "ADB3"},
    {"name": "locked", "port": "2-8", "speed": "super", "serial": "HIDDEN", "serial_readable": false},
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

"$wait_usb" 18d1:4ee0 2 60 || fail "the fastboot devices did not come up"
"$wait_usb" 18d1:4ee7 2 60 || fail "the ADB devices did not come up"

# --- --list: the device whose serial string request stalls is listed without serial and
# not online (sorted by port path: the kernel lists in its own order)
run_flasher --list
expect_eq "list: entries" '[1, 2] KL01 3 True
[2, 8]  4 False' "$(python3 -c '
import json, sys
for d in sorted(json.load(open(sys.argv[1]))["all"], key=lambda d: d["portPath"]):
    print(d["portPath"], d["serial"], d["speed"], d["online"])' "$out" 2>&1)"

# --- adb: its server finds both ADB devices and completes the handshake with each
adb start-server >/dev/null 2>&1
adb devices >"$out" 2>"$err"
expect_eq "adb devices" "ADB3	device
TAB9	device" "$(grep -P '\t' "$out" | sort)"

# --- fastboot: listed, a variable read, an image flashed (compared on the host after the boot)
fastboot devices >"$out" 2>"$err"
expect_eq "fastboot devices" "KL01	fastboot" "$(grep "^KL01" "$out")"
echo "fastboot devices with a serial it cannot read: $(tr "\n\t" "; " <"$out")"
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
"$wait_usb" 18d1:4ee0 3 20 || fail "force: the tablet did not come back in fastboot mode"
run_flasher --list
grep -q '"serial": "TAB9", "portPath": \[1, 4\], "speed": 3' "$out" || fail "force: not listed: $(cat "$out")"
fastboot -s TAB9 getvar serialno >"$out" 2>"$err"
expect_eq "force: the platform's fastboot sees the tablet" "serialno: TAB9" "$(grep '^serialno:' "$err")"
adb kill-server >/dev/null 2>&1

finish
