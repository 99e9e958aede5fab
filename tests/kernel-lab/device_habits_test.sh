#!/usr/bin/env bash
# A bootloader's habits behind the Linux kernel's USB stack, in one boot: a 244-byte
# response at full speed (four packets) and at SuperSpeed (one), stalled endpoints that the
# flasher clears (a usbredir stall, then the standard clear-halt request), INFO keep-alives
# through a slow flash, and a device that drops off the bus while the flasher waits for its
# answer. Every job ends byte for byte; a merged answer fails with the time-out.
source "$(dirname "$0")/klab.sh"

long=$(printf 'A%.0s' {1..120})$(printf 'B%.0s' {1..120})

if ! in_guest; then
  head -c 300000 /dev/urandom >"$work/boot.img"
  head -c $((1536 * 1024)) /dev/urandom >"$work/big.img"
  # package NAME STEP...: a flash directory $work/NAME with these steps.
  package() {
    mkdir -p "$work/$1"
    { printf 'version: 1.0\nsupport: [x]\nactions:\n'; printf '  - %s\n' "${@:2}"; } >"$work/$1/fastboot.yaml"
  }
  flash="flash: {partition: boot, file: $work/boot.img, timeout: {seconds: 10}, retry: 2}"
  package long "getvar: {args: long, timeout: {seconds: 10}, success: 'A{120}B{120}\$'}" "$flash"
  package retried "$flash"
  package slow "flash: {partition: boot, file: $work/big.img, timeout: {seconds: 2}}"
  package merged 'oem: {args: unlock, timeout: {seconds: 2}}'
  common='"partitions": {"boot": "4M"}'
  scenario '{"devices": [
    {"name": "full", "port": "1-1", "speed": "full", "serial": "FULL", "response_size": 256,
     "vars": {"long": "'"$long"'"}, '"$common"'},
    {"name": "super", "port": "2-2", "speed": "super", "serial": "SUPER", "response_size": 256,
     "vars": {"long": "'"$long"'"}, '"$common"'},
    {"name": "stallout", "port": "1-3", "serial": "SOUT", '"$common"',
     "faults": [{"type": "stall", "command": "flash:*", "endpoint": "out"}]},
    {"name": "stallin", "port": "1-4", "serial": "SIN", '"$common"',
     "faults": [{"type": "stall", "command": "flash:*", "endpoint": "in"}]},
    {"name": "stalldata", "port": "1-5", "serial": "SDATA", '"$common"',
     "faults": [{"type": "stall", "command": "download:*", "after_bytes": "64K"}]},
    {"name": "slow", "port": "1-6", "serial": "SLOW", "max_download_size": "1M", "flash_rate": 393216,
     "keep_alive_ms": 200, '"$common"'},
    {"name": "drop", "port": "1-7", "serial": "DROP", '"$common"',
     "faults": [{"type": "drop", "command": "flash:*", "after_ms": 300, "return": {"delay_ms": 500}}]},
    {"name": "merged", "port": "1-8", "serial": "MERGED", "merge_responses": true,
     "oem": {"unlock": {"info": ["one", "two"], "okay": "done"}}}]}'
  boot --timeout 400

  for device in full super stallout stallin stalldata drop; do
    expect_partition "$device: boot" "$device" boot "$work/boot.img"
  done
  expect_partition "slow: boot" slow boot "$work/big.img"
  for device in full super; do
    expect_eq "$device: the long value" "getvar:long	OKAY $long" "$(commands "$device" | grep '^getvar:long')"
  done
  grep -qx '@clear-halt 1' "$work/state/stallout/commands.log" || fail "stallout: the halt was not cleared"
  grep -qx '@clear-halt 129' "$work/state/stallin/commands.log" || fail "stallin: the halt was not cleared"
  grep -qx '@clear-halt 1' "$work/state/stalldata/commands.log" || fail "stalldata: the halt was not cleared"
  expect_eq "slow: both pieces written slowly" 2 "$(commands slow | grep -c '^flash:boot	OKAY sparse .*\[writing')"
  expect_eq "drop: left once" 1 "$(grep -c '^@unplug' "$work/state/drop/commands.log")"
  finish
fi

"$wait_usb" 18d1:4ee0 8 60 || fail "the devices did not come up"

# job NAME PORT PACKAGE: the flasher's job; leaves $status, $out, $err.
job() { run_flasher -path "$work/$3" -port "$2" -id "kl-$1"; }
succeeded() {
  expect_eq "$1: status" 0 "$status"
  grep -q '^---》Successful flashing!$' "$out" || fail "$1: $(grep -av '刷机总进度' "$out" | tail -n 5)"
}

job full 1-1 long
succeeded "244 bytes at full speed"
job super 2-2 long
succeeded "244 bytes at SuperSpeed"
for case in stallout:1-3 stallin:1-4 stalldata:1-5; do
  job "${case%:*}" "${case#*:}" retried
  succeeded "${case%:*}"
done
job slow 1-6 slow
succeeded "slow flash with keep-alives"
grep -q '^writing boot [0-9]*%$' "$out" || fail "slow flash: the keep-alives are not shown"
job drop 1-7 retried
succeeded "a drop while the flash waits"
job merged 1-8 merged
expect_eq "merged answer: status" 1 "$status"
grep -q '^【Detail】.*(timeout 2000ms): LIBUSB_ERROR_TIMEOUT \[-7\]$' "$out" ||
  fail "merged answer: $(grep '^【Detail】' "$out")"

finish
