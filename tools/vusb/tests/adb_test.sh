#!/usr/bin/env bash
# An ADB device answers the keyless handshake, reboots into its bootloader on
# "shell:reboot bootloader" and comes back as a fastboot device; one that demands
# authentication never lets a keyless host in.
source "$(dirname "$0")/testlib.sh"

cat > "$WORK/bus.json" <<'JSON'
{"devices": [
  {"name": "normal", "mode": "adb", "port": "1-6", "serial": "ADB6",
   "after_adb_reboot": {"delay_ms": 100, "port": "1-9", "speed": "super"}},
  {"name": "guarded", "mode": "adb", "port": "1-8", "adb_auth": true}
]}
JSON

# adb_hex COMMAND ARG0 ARG1 PAYLOAD: one host message (header and payload) in hexadecimal.
adb_hex() {
  python3 - "$@" <<'PY'
import struct, sys
command, arg0, arg1, payload = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode() + b"\0"
word = struct.unpack("<I", command)[0]
header = struct.pack("<6I", word, arg0, arg1, len(payload), sum(payload), word ^ 0xFFFFFFFF)
print((header + payload).hex())
PY
}

# Keeps the status, the length and the command word of every "in" line.
heads() { sed -nE "s/^in ([A-Z_]+) ([0-9]+) '(.{0,4}).*/in \1 \2 \3/p"; }

body() {
  local cnxn open auth
  cnxn=$(adb_hex CNXN 16777217 4096 "host::")
  open=$(adb_hex OPEN 5 0 "shell:reboot bootloader")
  auth=$(adb_hex AUTH 2 0 "not-a-signature")

  expect_eq "handshake and reboot" "in OK 24 CNXN
in OK 91 devi
in OK 24 OKAY
in OK 24 WRTE
in OK 24 CLSE" "$("$VUSB_PEER" open 1-6 claim outhex "$cnxn" in 64 500 in 256 500 \
      outhex "$open" in 64 500 in 64 500 in 64 500 | heads)"
  wait_for normal present
  expect_eq "back as a fastboot device" \
    "  1-9 18d1:4ee0 speed 4 serial-index 3 if 0/255/66/3 ep 81/1024 ep 01/1024" "$("$VUSB_PEER" list | grep ' 1-9 ')"
  expect_eq "ADB log" "adb CNXN host::	CNXN
adb OPEN shell:reboot bootloader	OKAY, WRTE, CLSE, rebooting into the bootloader" "$(commands_of normal)"

  expect_eq "authentication demanded, never granted" "in OK 24 AUTH
in OK 20 ZZZZ
in OK 24 AUTH
in OK 20 ZZZZ
in LIBUSB_ERROR_TIMEOUT 0 '" "$("$VUSB_PEER" open 1-8 claim outhex "$cnxn" in 64 500 in 64 500 \
      outhex "$auth" in 64 500 in 64 500 outhex "$open" in 64 200 | heads)"
  expect_eq "still in ADB mode" "  1-8 18d1:4ee7 speed 3 serial-index 0 if 0/255/66/1 ep 81/512 ep 01/512" \
    "$("$VUSB_PEER" list | grep ' 1-8 ')"
  finish
}

run_on_bus "$WORK/bus.json"
