#!/usr/bin/env bash
# Device faults inside real jobs: each one fails its step with the session's message, the
# device's own words reach the job's report first.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"

head -c 8192 /dev/urandom >"$work/boot.img"
getvar='getvar: {args: product, timeout: {seconds: 10}}'
oem='oem: {args: hello, timeout: {seconds: 1}}'
flash="flash: {partition: boot, file: $work/boot.img, timeout: {seconds: 5}}"

while IFS='|' read -r name step fault detail said; do
  scenario faults "{\"devices\": [{\"name\": \"phone\", \"port\": \"1-2\", \"serial\": \"E1\",
    \"partitions\": {\"boot\": \"1M\"}, \"faults\": [$fault]}]}"
  dir=$(package "faults-$name" "${!step}")
  job "$dir" faults
  expect_eq "$name: status" 1 "$status"
  expect_eq "$name: detail" "【Detail】$detail" "$(grep '^【Detail】' "$work/out")"
  expect_eq "$name: code" "【Code】 20007" "$(grep '^【Code】' "$work/out")"
  # The device's own words come out as an info line before the failure is reported.
  if [[ -n $said ]]; then
    grep -B100 -xF 'Flashing failed!' "$work/out" | grep -qxF "$said" || fail "$name: [$said] not reported first"
  fi
done <<'CASES'
time-out|oem|{"type": "no_answer", "command": "oem *"}|Fastboot Exception Could not receive data from [1, 2] E1 (timeout 1000ms): LIBUSB_ERROR_TIMEOUT [-7]
unexpected final|getvar|{"type": "wrong_final", "command": "getvar:product"}|Fastboot responded with the wrong packet type
unexpected final to download|flash|{"type": "wrong_final", "command": "download:*"}|Fastboot responded with the wrong packet type
other DATA size|flash|{"type": "data_size", "command": "download:*", "size": 4096}|Fastboot can't handle this amount of data
FAIL to flash|flash|{"type": "fail", "command": "flash:*", "message": "flash write failure"}|Fastboot Exception flash write failure|flash write failure
non-UTF-8 text|flash|{"type": "non_utf8", "command": "flash:*"}|Fastboot Exception device text is not UTF-8: byte 0xff at position 0: invalid start byte
CASES

finish
