#!/usr/bin/env bash
# A C program built against the system's libusb sees the lab's devices as libusb describes
# them: descriptors, port paths, speeds, serials, claims, transfers, time-outs, unplugs.
source "$(dirname "$0")/testlib.sh"

cat > "$WORK/bus.json" <<'JSON'
{"devices": [
  {"name": "one", "port": "1-2", "speed": "high", "serial": "ABC123", "kernel_driver": true,
   "faults": [{"type": "unplug", "command": "getvar:bye"}]},
  {"name": "two", "port": "2-1-3", "speed": "super", "vendor_id": "0x0bb4", "product_id": "0x0c01"},
  {"name": "three", "mode": "adb", "port": "1-7", "speed": "full", "serial": "LOCKED",
   "serial_readable": false}
]}
JSON

body() {
  expect_eq "listing" "devices 3
  1-2 18d1:4ee0 speed 3 serial-index 3 if 0/255/66/3 ep 81/512 ep 01/512
  2-1-3 0bb4:0c01 speed 4 serial-index 0 if 0/255/66/3 ep 81/1024 ep 01/1024
  1-7 18d1:4ee7 speed 2 serial-index 3 if 0/255/66/1 ep 81/64 ep 01/64" "$("$VUSB_PEER" list)"

  expect_eq "open, kernel driver, claim, transfers" "open OK
serial ABC123
kernel 1
claim LIBUSB_ERROR_BUSY
detach OK
kernel 0
claim OK
maxpacket 512
out OK 15
in OK 10 'OKAYABC123'
in LIBUSB_ERROR_TIMEOUT 0 ''
out OK 15
in LIBUSB_ERROR_OVERFLOW 0 ''
in LIBUSB_ERROR_TIMEOUT 0 ''
release OK" "$("$VUSB_PEER" open 1-2 serial kernel claim detach kernel claim maxpacket 0x81 \
      out getvar:serialno in 64 100 in 64 30 out getvar:serialno in 4 100 in 64 30 release)"

  expect_eq "bulk IN counts: transfers, time-outs, latest limit" "4 2 30" \
    "$(ctl state one | python3 -c 'import json, sys
b = json.load(sys.stdin)["bulk_in"]; print(b["transfers"], b["timeouts"], b["last_limit_ms"])')"

  expect_eq "unreadable serial" "open OK
serial LIBUSB_ERROR_ACCESS" "$("$VUSB_PEER" open 1-7 serial)"

  # A claim belongs to one process; it ends with the process, however it ends, and as the
  # kernel's does, by the time the process is seen gone: the next claim right after is taken
  # (a few rounds, since the lab may learn of the closed connection a moment later).
  for round in 1 2 3 4 5 6; do
    "$VUSB_PEER" open 2-1-3 claim sleep 20000 > "$WORK/holder.out" &
    holder=$!
    for _ in $(seq 200); do ctl state two | grep -q '"claimed": true' && break; sleep 0.05; done
    expect_eq "claimed elsewhere ($round)" "open OK
claim LIBUSB_ERROR_BUSY" "$("$VUSB_PEER" open 2-1-3 claim)"
    kill -9 "$holder"
    wait "$holder" 2>/dev/null || true
    expect_eq "claim right after the holder died ($round)" "open OK
claim OK" "$("$VUSB_PEER" open 2-1-3 claim)"
  done

  # The device leaves the bus after answering getvar:bye (a scenario fault). Its kernel
  # driver stays detached from the first session, as on Linux.
  expect_eq "unplug seen by transfers" "open OK
detach LIBUSB_ERROR_NOT_FOUND
claim OK
out OK 10
in OK 20 'FAILunknown variable'
out LIBUSB_ERROR_NO_DEVICE 0
in LIBUSB_ERROR_NO_DEVICE 0 ''" "$("$VUSB_PEER" open 1-2 detach claim out getvar:bye in 64 1000 out getvar:x in 64 100)"
  expect_eq "gone from the listing" "devices 2" "$("$VUSB_PEER" list | head -1)"

  ctl plug one --port 3-1 --speed super_plus
  expect_eq "back at another port and speed" "  3-1 18d1:4ee0 speed 5 serial-index 3 if 0/255/66/3 ep 81/1024 ep 01/1024" \
    "$("$VUSB_PEER" list | grep ' 3-1 ')"
  # A read with no time limit waits until something happens; here the device leaves.
  "$VUSB_PEER" open 2-1-3 claim in 64 0 > "$WORK/waiter.out" &
  local waiter=$!
  sleep 0.5
  kill -0 "$waiter" 2>/dev/null || fail "a read without time limit returned on its own"
  ctl unplug two
  wait "$waiter" || fail "the waiting reader failed"
  expect_eq "read without limit ends with the unplug" "in LIBUSB_ERROR_NO_DEVICE 0 ''" "$(grep '^in' "$WORK/waiter.out")"
  expect_eq "unplugged by vusbctl" "open LIBUSB_ERROR_NOT_FOUND" "$("$VUSB_PEER" open 2-1-3)"
  expect_eq "command log" "getvar:serialno	OKAY ABC123
getvar:serialno	OKAY ABC123
getvar:bye	FAIL unknown variable [fault unplug]" "$(commands_of one)"
  expect_eq "bus events" "@plug 1-2 speed 3 fastboot
@detach-kernel-driver
@claim
@release
@claim
@unplug
@plug 3-1 speed 5 fastboot" "$(ctl log one | grep '^@')"
  finish
}

run_on_bus "$WORK/bus.json"
