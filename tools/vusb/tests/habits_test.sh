#!/usr/bin/env bash
# A bootloader's habits as a C program on the system's libusb sees them: the packets of a
# long response at full and high speed (a transfer ends at a short packet or a full buffer,
# a packet that does not fit overflows it), a zero-length packet after a response of whole
# packets, two responses merged into one packet, and stalled endpoints that stay halted
# over a new claim until the host clears them.
source "$(dirname "$0")/testlib.sh"

v96=$(printf 'x%.0s' {1..96})
v60=$(printf 'y%.0s' {1..60})
v252=$(printf 'z%.0s' {1..252})
cat >"$WORK/bus.json" <<JSON
{"devices": [
  {"name": "full", "port": "1-2", "speed": "full", "response_size": 256, "vars": {"v96": "$v96", "v60": "$v60"}},
  {"name": "high", "port": "1-3", "speed": "high", "response_size": 256, "vars": {"v252": "$v252"}},
  {"name": "short", "port": "1-4", "speed": "high", "vars": {"v96": "$v96"}},
  {"name": "merge", "port": "1-5", "merge_responses": true,
   "oem": {"unlock": {"info": ["one", "two"], "okay": "done"}}},
  {"name": "stall", "port": "1-6", "faults": [
    {"type": "stall", "command": "getvar:a", "endpoint": "out", "every": true},
    {"type": "stall", "command": "getvar:b", "endpoint": "in", "every": true}]}
]}
JSON

body() {
  expect_eq "full speed: a 100-byte response, read whole, in two reads of 64, over a 65-byte read" "open OK
claim OK
out OK 10
in OK 100 'OKAY$v96'
out OK 10
in OK 64 'OKAY${v96:0:60}'
in OK 36 '${v96:60}'
out OK 10
in LIBUSB_ERROR_OVERFLOW 0 ''
in LIBUSB_ERROR_TIMEOUT 0 ''" \
    "$("$VUSB_PEER" open 1-2 claim out getvar:v96 in 256 100 out getvar:v96 in 64 100 in 64 100 \
      out getvar:v96 in 65 100 in 64 30)"

  expect_eq "full speed: a zero-length packet ends a 64-byte response" "open OK
claim OK
out OK 10
in OK 64 'OKAY$v60'
in LIBUSB_ERROR_TIMEOUT 0 ''
out OK 10
in OK 64 'OKAY$v60'
in OK 0 ''" \
    "$("$VUSB_PEER" open 1-2 claim out getvar:v60 in 256 100 in 64 30 out getvar:v60 in 64 100 in 64 100)"

  expect_eq "high speed: a 256-byte response is one packet" "open OK
claim OK
out OK 11
in OK 256 'OKAY$v252'
out OK 11
in LIBUSB_ERROR_OVERFLOW 0 ''" \
    "$("$VUSB_PEER" open 1-3 claim out getvar:v252 in 256 100 out getvar:v252 in 65 100)"

  expect_eq "responses of at most 64 bytes by default" "open OK
claim OK
out OK 10
in OK 64 'OKAY${v96:0:60}'" "$("$VUSB_PEER" open 1-4 claim out getvar:v96 in 256 100)"

  expect_eq "two responses in one packet" "open OK
claim OK
out OK 10
in OK 22 'INFOoneINFOtwoOKAYdone'
in LIBUSB_ERROR_TIMEOUT 0 ''" "$("$VUSB_PEER" open 1-5 claim out "oem unlock" in 256 100 in 256 30)"

  expect_eq "stalled OUT endpoint: halted over a new claim, until cleared" "open OK
claim OK
out LIBUSB_ERROR_PIPE 0
out LIBUSB_ERROR_PIPE 0
release OK
claim OK
out LIBUSB_ERROR_PIPE 0
clearhalt OK
out OK 14
in OK 8 'OKAYvusb'" \
    "$("$VUSB_PEER" open 1-6 claim out getvar:a out getvar:product release claim out getvar:product \
      clearhalt 0x01 out getvar:product in 64 100)"
  expect_eq "stalled IN endpoint: the command is taken, the answer refused until cleared" "open OK
claim OK
out OK 8
in LIBUSB_ERROR_PIPE 0 ''
in LIBUSB_ERROR_PIPE 0 ''
clearhalt OK
out OK 14
in OK 8 'OKAYvusb'" \
    "$("$VUSB_PEER" open 1-6 claim out getvar:b in 64 100 in 64 100 clearhalt 0x81 out getvar:product in 64 100)"
  expect_eq "stalled endpoints: a reset clears both halts" "open OK
claim OK
out LIBUSB_ERROR_PIPE 0
reset OK
out OK 14
in OK 8 'OKAYvusb'
out OK 8
in LIBUSB_ERROR_PIPE 0 ''
reset OK
out OK 14
in OK 8 'OKAYvusb'" \
    "$("$VUSB_PEER" open 1-6 claim out getvar:a reset out getvar:product in 64 100 \
      out getvar:b in 64 100 reset out getvar:product in 64 100)"
  expect_eq "stall: command log" "getvar:a	(no answer) [fault stall]
getvar:product	OKAY vusb
getvar:b	(no answer) [fault stall]
getvar:product	OKAY vusb
getvar:a	(no answer) [fault stall]
getvar:product	OKAY vusb
getvar:b	(no answer) [fault stall]
getvar:product	OKAY vusb" "$(commands_of stall)"
  expect_eq "stall: clear-halts" "@clear-halt 1
@clear-halt 129" "$(ctl log stall | grep '^@clear-halt')"
  finish
}

run_on_bus "$WORK/bus.json"
