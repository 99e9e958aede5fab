#!/usr/bin/env bash
# A real bootloader's habits inside real jobs: long responses, a response over several
# packets, two responses in one packet, stalled endpoints, INFO keep-alives during a slow
# flash, and a device that drops off the bus while a command waits. Every job that succeeds
# leaves the image byte for byte in the partition; every one that fails says why.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"

head -c 300000 /dev/urandom >"$work/boot.img"
head -c $((1536 * 1024)) /dev/urandom >"$work/big.img"
long=$(printf 'A%.0s' {1..120})$(printf 'B%.0s' {1..120})
getvar_long="getvar: {args: long, timeout: {seconds: 10}, success: 'A{120}B{120}\$'}"
flash="flash: {partition: boot, file: $work/boot.img, timeout: {seconds: 5}}"

# device NAME JSON-FIELDS: a scenario with the one device "phone" at 1-2 with those fields.
device() {
  scenario "$1" "{\"devices\": [{\"name\": \"phone\", \"port\": \"1-2\", \"serial\": \"H1\",
    \"partitions\": {\"boot\": \"4M\"}, \"vars\": {\"long\": \"$long\"}, $2}]}"
}
detail() { grep '^【Detail】' "$work/out"; }
succeeded() { # WHAT: exit 0, the success line, the image in the partition
  expect_eq "$1: status" 0 "$status"
  grep -qxF -- '---》Successful flashing!' "$work/out" || fail "$1: no success line"
  expect_partition "$1" "$2" $((4 * 1024 * 1024))
}

# --- Responses longer than 64 bytes: one packet at high speed and SuperSpeed, four packets
# of 64 bytes at full speed; either way one response of 244 bytes, read whole.
dir=$(package long "$getvar_long" "$flash")
for speed in full high super; do
  device "long-$speed" "\"speed\": \"$speed\", \"response_size\": 256"
  job "$dir" "long-$speed"
  succeeded "244-byte response at $speed speed" "$work/boot.img"
  expect_eq "244-byte response at $speed speed: answered whole" "getvar:long	OKAY $long" \
    "$(commands | grep '^getvar:long')"
done
# A device that sends at most 64 bytes cuts the value: the job's pattern refuses it.
device short '"response_size": 64'
job "$dir" short
expect_eq "64-byte responses: status" 1 "$status"
expect_eq "64-byte responses: detail" "【Detail】$(printf 'A%.0s' {1..60})" "$(detail | tail -1)"

# --- Two responses in one packet: the device puts the INFO lines and the OKAY of an oem
# command into one packet. A response is one packet, so the host sees one INFO whose text
# holds the rest, and waits for a final response until its limit. Single answers (every
# answer of a flash) are not affected.
device merged '"merge_responses": true, "oem": {"unlock": {"info": ["one", "two"], "okay": "done"}}'
job "$(package merged-flash "$flash")" merged
succeeded "merging device, flash" "$work/boot.img"
job "$(package merged-oem 'oem: {args: unlock, timeout: {seconds: 1}}')" merged
expect_eq "merged oem answer: status" 1 "$status"
expect_eq "merged oem answer: detail" \
  "【Detail】Fastboot Exception Could not receive data from [1, 2] H1 (timeout 1000ms): LIBUSB_ERROR_TIMEOUT [-7]" \
  "$(detail)"
expect_eq "merged oem answer: the device did answer" "oem unlock	OKAY done" "$(commands)"

# --- Stalls: the device halts an endpoint, which stays halted (over closing and claiming
# again) until the host clears it. The attempt fails with the stall; the host clears the
# halt at once, so the next attempt reaches the device.
while IFS='|' read -r name fault cleared; do
  device "stall-$name" "\"faults\": [$fault]"
  job "$(package "stall-$name-retry" "${flash%\}}, retry: 2}")" "stall-$name"
  succeeded "stall $name, retried" "$work/boot.img"
  grep -qxF "@clear-halt $cleared" "$state/commands.log" || fail "stall $name: the halt of $cleared was not cleared"
  job "$(package "stall-$name-once" "$flash")" "stall-$name"
  expect_eq "stall $name, no retry: status" 1 "$status"
  detail | grep -q 'LIBUSB_ERROR_PIPE \[-9\]$' || fail "stall $name, no retry: the stall is not named: $(detail)"
done <<'CASES'
command|{"type": "stall", "command": "flash:*", "endpoint": "out"}|1
response|{"type": "stall", "command": "flash:*", "endpoint": "in", "carry_out": true}|129
data|{"type": "stall", "command": "download:*", "after_bytes": 65536}|1
CASES

# --- A slow flash: 768 KiB a second, pieces of up to 1 MiB (the image does not fit the
# buffer), a limit of 1 s for each answer. INFO keep-alives every 200 ms keep it going;
# without them the first piece's flash times out.
big="flash: {partition: boot, file: $work/big.img, timeout: {seconds: 1}}"
device keepalive '"max_download_size": "1M", "flash_rate": 786432, "keep_alive_ms": 200'
job "$(package keepalive "$big")" keepalive
succeeded "slow flash with keep-alives" "$work/big.img"
grep -q '^writing boot [0-9]*%$' "$work/out" || fail "slow flash with keep-alives: the device's INFO is not shown"
expect_eq "slow flash with keep-alives: the device wrote both pieces slowly" "1.33 0.67" \
  "$(commands | sed -n 's/^flash:boot	OKAY sparse .*\[writing \([0-9.]*\) s\]$/\1/p' | paste -sd' ')"
device silent '"max_download_size": "1M", "flash_rate": 786432'
job "$(package silent "$big")" silent
expect_eq "slow flash without keep-alives: status" 1 "$status"
expect_eq "slow flash without keep-alives: detail" \
  "【Detail】Fastboot Exception Could not receive data from [1, 2] H1 (timeout 1000ms): LIBUSB_ERROR_TIMEOUT [-7]" \
  "$(detail)"

# --- The device drops off the bus while the host waits for the answer to flash, and comes
# back 300 ms later, having forgotten the command (or having carried it out unanswered), at
# its port or at another one at another speed, where the session follows it by its serial.
while IFS='|' read -r name fault; do
  device "drop-$name" "\"faults\": [$fault]"
  job "$(package "drop-$name-retry" "${flash%\}}, retry: 2}")" "drop-$name"
  succeeded "drop ($name), retried" "$work/boot.img"
  expect_eq "drop ($name): left and came back" "1 2" \
    "$(grep -c '^@unplug' "$state/commands.log") $(grep -c '^@plug' "$state/commands.log")"
  job "$(package "drop-$name-once" "$flash")" "drop-$name"
  expect_eq "drop ($name), no retry: status" 1 "$status"
  detail | grep -q 'LIBUSB_ERROR_NO_DEVICE \[-4\]$' || fail "drop ($name), no retry: the loss is not named: $(detail)"
done <<'CASES'
forgotten|{"type": "drop", "command": "flash:*", "after_ms": 200, "return": {"delay_ms": 300}}
carried out|{"type": "drop", "command": "flash:*", "after_ms": 200, "carry_out": true, "return": {"delay_ms": 300}}
back elsewhere|{"type": "drop", "command": "flash:*", "after_ms": 200, "return": {"delay_ms": 300, "port": "2-4", "speed": "super"}}
CASES

finish
