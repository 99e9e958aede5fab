#!/usr/bin/env bash
# The USB transport against emulated devices: choosing a device by port path, serial or
# "first" whatever the bus order, busy devices, kernel drivers, the registry of open handles,
# the texts of time-outs and closed handles, and the flush on open.
source "$(dirname "$0")/onbus.sh"

# --- Choosing a device, with the fastboot devices listed in both orders and an ADB device
# (not a fastboot interface) listed first.
for order in forward reverse; do
  aaa='{"name": "aaa", "port": "1-2", "serial": "AAA"}'
  bbb='{"name": "bbb", "port": "1-3", "serial": "BBB", "speed": "super"}'
  adb='{"name": "adb", "mode": "adb", "port": "1-1", "serial": "ADB1"}'
  if [[ $order == forward ]]; then devices="$adb, $aaa, $bbb"; first="first AAA at 1-2"; else
    devices="$adb, $bbb, $aaa"; first="first BBB at 1-3"; fi
  scenario choose <<<"{\"devices\": [$devices]}"
  listing=$([[ $order == forward ]] && printf 'device 1-2 AAA 18d1:4ee0 speed 3\ndevice 1-3 BBB 18d1:4ee0 speed 4' ||
    printf 'device 1-3 BBB 18d1:4ee0 speed 4\ndevice 1-2 AAA 18d1:4ee0 speed 3')
  expect_eq "$order: choosing by port path, serial, first" "$listing
open #0 [1, 3] BBB at 1-3
open #1 [1, 2] AAA at 1-2
open #2 AAA at 1-2
open #3 BBB at 1-3
open #4 $first
found 1.3 BBB at 1-3
open #5 [1, 2] AAA at 1-2
error DeviceNotFoundError: No device available, or it is in the wrong configuration.
error DeviceNotFoundError: No device available, or it is in the wrong configuration." \
    "$(probe_on choose devices open 1-3 - - open 1-2 - - open - AAA - open - BBB - open - - - \
         find text:1.3 - open 1-2 BBB - open 9-9 - - open - CCC -)"
  expect_eq "$order: the ADB device was never opened" "@plug 1-1 speed 3 adb" "$(log_of adb)"
done

# --- A port path given as text, with every separator; a text that does not read.
scenario deep <<'JSON'
{"devices": [{"name": "deep", "port": "1-2-3-4-5-6", "serial": "DEEP"},
             {"name": "near", "port": "1-2", "serial": "NEAR"}]}
JSON
expect_eq "port path text" 'found 1.2:3/4,5-6 DEEP at 1-2-3-4-5-6
open #0 [1, 2, 3, 4, 5, 6] DEEP at 1-2-3-4-5-6
error PortPathFormatError: invalid port path "1--2": "" is not a whole number' \
  "$(probe_on deep find text:1.2:3/4,5-6 - open 1-2-3-4-5-6 - - find text:1--2 -)"

# --- Nothing but an ADB device: no fastboot device to find.
scenario adbonly <<'JSON'
{"devices": [{"name": "tablet", "mode": "adb", "port": "1-4", "serial": "TAB9"}]}
JSON
expect_eq "no fastboot device" "error DeviceNotFoundError: No device available, or it is in the wrong configuration." \
  "$(probe_on adbonly open - - -)"

# --- A device claimed by another process is busy; ours is not left open or claimed.
scenario single <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC"}]}
JSON
busy_check() {
  "$probe" open 1-2 - - sleep 4000 > "$work/holder.out" &
  local holder=$!
  for _ in $(seq 200); do $VUSBCTL state phone | grep -q '"claimed": true' && break; sleep 0.02; done
  "$probe" open 1-2 - -
  kill "$holder"
  wait "$holder" 2>/dev/null
  for _ in $(seq 200); do $VUSBCTL state phone | grep -q '"claimed": false' && break; sleep 0.02; done
  "$probe" open 1-2 - -
}
export probe
export -f busy_check
expect_eq "busy device" "error LibusbError: LIBUSB_ERROR_BUSY [-6]
open #0 [1, 2] ABC at 1-2" "$(on_bus single bash -c busy_check 2>&1)"
expect_eq "busy device: one claim per successful open" "@plug 1-2 speed 3 fastboot
@claim
@release (client gone)
@claim
@release" "$(log_of phone events)"

# --- A bound kernel driver is detached before the claim.
scenario kernel <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC", "kernel_driver": true}]}
JSON
expect_eq "kernel driver" "open #0 [1, 2] ABC at 1-2" "$(probe_on kernel open 1-2 - -)"
expect_eq "kernel driver detached, then claimed" "@plug 1-2 speed 3 fastboot
@detach-kernel-driver
@claim
@release" "$(log_of phone events)"

# --- A second handle on the same port path closes the first; closing twice does nothing.
expect_eq "second handle closes the first" "open #0 [1, 2] ABC at 1-2
open #1 [1, 2] ABC at 1-2
error ReadFailedError: This handle has been closed, probably due to another being opened.
error WriteFailedError: This handle has been closed, probably due to another being opened.
wrote 14
read 8 'OKAYvusb'
closed
closed
error ReadFailedError: This handle has been closed, probably due to another being opened." \
  "$(probe_on single open 1-2 - - open 1-2 - - read 0 65 - write 0 getvar:product - \
       write 1 getvar:product - read 1 65 1000 close 1 close 1 read 1 65 -)"
expect_eq "second handle: released before the new claim" "@plug 1-2 speed 3 fastboot
@claim
@release
@claim
getvar:product	OKAY vusb
@release" "$(log_of phone)"

# --- A stall: the transfer fails with LIBUSB_ERROR_PIPE and the transport clears the
# endpoint's halt at once, so the same handle reaches the device with its next transfer.
scenario stall <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC", "faults": [
  {"type": "stall", "command": "getvar:a", "endpoint": "out"},
  {"type": "stall", "command": "getvar:b", "endpoint": "in"}]}]}
JSON
expect_eq "stalls cleared by the transport" "open #0 [1, 2] ABC at 1-2
error WriteFailedError: Could not send data to [1, 2] ABC (timeout 500ms): LIBUSB_ERROR_PIPE [-9]
wrote 14
read 8 'OKAYvusb'
wrote 8
error ReadFailedError: Could not receive data from [1, 2] ABC (timeout 500ms): LIBUSB_ERROR_PIPE [-9]
wrote 14
read 8 'OKAYvusb'" \
  "$(probe_on stall open 1-2 - 500 write 0 getvar:a - write 0 getvar:product - read 0 256 - \
       write 0 getvar:b - read 0 256 - write 0 getvar:product - read 0 256 -)"
expect_eq "stalls: each halt cleared once" "@clear-halt 1
@clear-halt 129" "$(log_of phone events | grep '^@clear-halt')"

# --- Time-out texts name the device and the limit that applied.
scenario slow <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC", "rate": 10000},
             {"name": "anon", "port": "1-4"},
             {"name": "locked", "port": "1-5", "serial": "SECRET", "serial_readable": false}]}
JSON
expect_eq "time-out texts" "open #0 [1, 2] ABC at 1-2
error ReadFailedError: Could not receive data from [1, 2] ABC (timeout 300ms): LIBUSB_ERROR_TIMEOUT [-7]
error ReadFailedError: Could not receive data from [1, 2] ABC (timeout 120ms): LIBUSB_ERROR_TIMEOUT [-7]
error WriteFailedError: Could not send data to [1, 2] ABC (timeout 100ms): LIBUSB_ERROR_TIMEOUT [-7]
open #1 [1, 4] at 1-4
error ReadFailedError: Could not receive data from [1, 4] (timeout 50ms): LIBUSB_ERROR_TIMEOUT [-7]
open #2 [1, 5] at 1-5
error ReadFailedError: Could not receive data from [1, 5] (timeout 50ms): LIBUSB_ERROR_TIMEOUT [-7]
error LibusbError: LIBUSB_ERROR_ACCESS [-3]" \
  "$(probe_on slow open 1-2 - 300 read 0 65 - read 0 65 120 writezeros 0 100000 100 \
       open 1-4 - 50 read 1 65 - open 1-5 - 50 read 2 65 - open - NOBODY -)"

# --- Default limits: absent or 0 at creation gives 100 000 ms; 0 per call means no limit.
expect_eq "default limits" "open #0 [1, 2] ABC at 1-2
limit 100000
limit 0
limit 250
open #1 [1, 2] ABC at 1-2
limit 100000
open #2 [1, 2] ABC at 1-2
limit 30000" "$(probe_on single open 1-2 - - limit 0 - limit 0 0 limit 0 250 open 1-2 - 0 limit 1 - \
                  open 1-2 - 30000 limit 2 -)"

# --- Opening flushes with one 10 ms read on a quiet device; a flush drops queued answers.
bulk_in() {
  $VUSBCTL state phone | python3 -c 'import json, sys
b = json.load(sys.stdin)["bulk_in"]; print("bulk in", b["transfers"], b["timeouts"], b["last_limit_ms"])'
}
flush_check() {
  "$probe" open 1-2 - -
  bulk_in
  "$probe" open 1-2 - - write 0 getvar:product - sleep 100 flush 0 read 0 65 200
  bulk_in
}
export -f bulk_in flush_check
expect_eq "flush" "open #0 [1, 2] ABC at 1-2
bulk in 1 1 10
open #0 [1, 2] ABC at 1-2
wrote 14
flushed
error ReadFailedError: Could not receive data from [1, 2] ABC (timeout 200ms): LIBUSB_ERROR_TIMEOUT [-7]
bulk in 5 4 200" "$(on_bus single bash -c flush_check 2>&1)"

finish
