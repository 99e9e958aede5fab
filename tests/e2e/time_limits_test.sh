#!/usr/bin/env bash
# A flash step's time limit is the wait for the device's answers, for an image sent whole as
# for the pieces of a larger one: a device that takes 90 s to write a flash is given the three
# minutes the step allows (the device's clock runs fifty times fast, so the story plays in
# seconds), and a step of two seconds gives up after two seconds, not after a minute.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576

head -c $((3 * MIB)) /dev/urandom >"$work/boot.img"

# device JSON_EXTRA: the phone with a 256 MiB or a 1 MiB buffer and the faults given
device() {
  printf '{"devices": [{"name": "phone", "port": "1-2", "serial": "T1", "partitions": {"boot": "8M"}, %s}]}' "$1"
}

# The job, then the device's view of the host's last bulk IN limit ($work/state.json).
job_and_state() {
  local dir=$1 scen=$2
  on_bus "$scen" bash -c '"$0" -path "$1" -port 1-2 -id job; s=$?; $VUSBCTL state phone >"$2"; exit $s' \
    "$flasher" "$dir" "$work/state.json"
  state=$work/$scen-state/phone
}
state_value() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bulk_in"][sys.argv[2]])' \
  "$work/state.json" "$1"; }

# NAME | BUFFER | FLASH RATE (bytes/s on the device's clock: 90 s for the image, or for a piece)
while IFS='|' read -r name buffer rate; do
  scenario slow "$(device "\"max_download_size\": \"$buffer\", \"time_scale\": 0.02, \"flash_rate\": $rate")"
  dir=$(package "slow-$buffer" "flash: {partition: boot, file: $work/boot.img, timeout: {minutes: 3}}")
  job_and_state "$dir" slow
  expect_eq "$name: status" 0 "$status"
  expect_partition "$name" "$work/boot.img" $((8 * MIB))
  grep -q $'^flash:boot\tOKAY .*\\[writing \\(89\\|9[0-9]\\)\\.[0-9]* s\\]$' "$state/commands.log" ||
    fail "$name: no flash of about 90 s in the device's log: $(grep '^flash' "$state/commands.log")"
  expect_eq "$name: the flash answer was awaited 180000 ms" 180000 "$(state_value last_limit_ms)"
  grep -q 'Successful flashing' "$work/out" || fail "$name: no success text"
done <<'CASES'
a whole image written in 90 s|256M|34953
three pieces written in 90 s each|1M|11651
CASES

# In real time: a two-second step against a device that writes the image in 20 s.
scenario short "$(device '"flash_rate": 157286')"
dir=$(package short "flash: {partition: boot, file: $work/boot.img, timeout: {seconds: 2}}")
start=$(date +%s)
job_and_state "$dir" short
elapsed=$(($(date +%s) - start))
expect_eq "two seconds: status" 1 "$status"
grep -q 'Could not receive data from .*(timeout 2000ms)' "$work/out" ||
  fail "two seconds: the failure does not name the receive time-out of 2000 ms: $(grep -i timeout "$work/out" | head -3)"
grep -q 'Successful flashing' "$work/out" && fail "two seconds: a success text"
expect_eq "two seconds: the flash answer was awaited 2000 ms" 2000 "$(state_value last_limit_ms)"
# The device would have answered after 20 s: the job gave up before it.
((elapsed < 15)) || fail "two seconds: the job took ${elapsed}s"

finish
