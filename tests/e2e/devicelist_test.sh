#!/usr/bin/env bash
# "--list" through the real executable on emulated buses: the exact documents, and the
# 2-second limit on a bus that enumerates slowly.
source "$(dirname "$0")/lab.sh"


# list NAME EXPECTED_DOCUMENT: --list on the bus NAME prints exactly the document, nothing else.
list() {
  on_bus "$1" "$flasher" --list
  expect_eq "$1: status" 0 "$status"
  expect_eq "$1: document" "$2" "$(cat "$work/out")"
  expect_eq "$1: stderr" "" "$(cat "$work/err")"
  [[ $(tail -c 1 "$work/out" | od -An -c | tr -d ' ') == '\n' ]] || fail "$1: no line end"
}

scenario none '{"devices": []}'
list none '{"all": [], "length": 0}'

scenario one '{"devices": [{"name": "phone", "port": "1-2", "serial": "DEMO01"}]}'
list one '{"all": [{"vendorId": 6353, "productId": 20192, "serial": "DEMO01", "portPath": [1, 2], "speed": 3, "speed_desc": "USB 2.0 (\u9ad8\u901f)", "online": true}], "length": 1}'

# An ADB device is not a fastboot device and is not listed.
scenario speeds '{"devices": [
  {"name": "a", "port": "1-3", "serial": "S0", "speed": 0, "vendor_id": "0x1234", "product_id": "0xabcd"},
  {"name": "b", "port": "2-1-4", "serial": "S6", "speed": 6},
  {"name": "c", "port": "3-7", "serial": "S5\"x", "speed": "super_plus"},
  {"name": "d", "port": "1-5", "serial": "ADB1", "mode": "adb"}]}'
list speeds '{"all": [{"vendorId": 4660, "productId": 43981, "serial": "S0", "portPath": [1, 3], "speed": 0, "speed_desc": "\u672a\u77e5 USB \u7248\u672c", "online": true}, {"vendorId": 6353, "productId": 20192, "serial": "S6", "portPath": [2, 1, 4], "speed": 6, "speed_desc": "\u672a\u77e5 USB \u7248\u672c", "online": true}, {"vendorId": 6353, "productId": 20192, "serial": "S5\"x", "portPath": [3, 7], "speed": 5, "speed_desc": "USB 3.1 (\u8d85\u9ad8\u901f+)", "online": true}], "length": 3}'

scenario unreadable '{"devices": [
  {"name": "locked", "port": "1-2", "serial": "HIDDEN", "serial_readable": false, "speed": "full"},
  {"name": "open", "port": "1-3", "serial": "SEEN", "speed": "low"},
  {"name": "denied", "port": "1-4", "serial": "NOPE", "open_denied": true, "speed": "super"},
  {"name": "noserial", "port": "1-6", "speed": "high"}]}'
list unreadable '{"all": [{"vendorId": 6353, "productId": 20192, "serial": "", "portPath": [1, 2], "speed": 2, "speed_desc": "USB 1.1 (\u5168\u901f)", "online": false}, {"vendorId": 6353, "productId": 20192, "serial": "SEEN", "portPath": [1, 3], "speed": 1, "speed_desc": "USB 1.0 (\u4f4e\u901f)", "online": true}, {"vendorId": 6353, "productId": 20192, "serial": "", "portPath": [1, 4], "speed": 4, "speed_desc": "USB 3.0 (\u8d85\u9ad8\u901f)", "online": false}, {"vendorId": 6353, "productId": 20192, "serial": "", "portPath": [1, 6], "speed": 3, "speed_desc": "USB 2.0 (\u9ad8\u901f)", "online": true}], "length": 4}'

# "--list" wins over every other option: nothing else runs.
on_bus one "$flasher" --list --simulate -port 9-9 -cmd "getvar:product" --force
expect_eq "list with others: document" 1 "$(grep -c '"serial": "DEMO01"' "$work/out")"
expect_eq "list with others: one line only" 1 "$(wc -l <"$work/out")"

# A bus whose every listing takes 30 s: the empty document after the 2-second limit, exit 0,
# without waiting for the listing to finish.
scenario slow '{"devices": [{"name": "phone", "port": "1-2", "serial": "SLOW", "enumeration_delay": 30}]}'
start=$(date +%s%N)
on_bus slow "$flasher" --list
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
expect_eq "slow: status" 0 "$status"
expect_eq "slow: document" '{"all": [], "length": 0}' "$(cat "$work/out")"
((elapsed_ms >= 1900)) || fail "slow: gave up after $elapsed_ms ms, before the 2 s limit"
((elapsed_ms < 8000)) || fail "slow: took $elapsed_ms ms: it waited for the listing"

finish
