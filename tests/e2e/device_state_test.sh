#!/usr/bin/env bash
# A device keeps its state across a host's claims (where the next offset-less piece goes, a
# download under way) and loses it only when it is reset or re-enumerated: retries, re-runs
# and later jobs on one device end byte for byte or fail naming the first cause.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"

MIB=1048576
# Three MiB that gzip shrinks (three chunks of the 1 MiB buffer), and a raw image of 512 KiB.
head -c $((3 * MIB)) /dev/urandom | base64 -w0 | head -c $((3 * MIB)) >"$work/a.img"
head -c $((MIB / 2)) /dev/urandom >"$work/b.img"

# device FAULTS [EXTRA]: the scenario of one phone with a 1 MiB buffer.
device() {
  scenario state "{\"devices\": [{\"name\": \"phone\", \"port\": \"1-2\", \"serial\": \"DS1\",
    \"max_download_size\": \"1M\", \"keep_downloads\": false, \"partitions\": {\"boot\": \"8M\"},
    \"faults\": [$1]${2:+, $2}}]}"
}
gzip_step() { echo "flash: {partition: boot, file: $work/a.img, gzip_level: 2, retry: $1, timeout: {seconds: 2}}"; }
# jobs DIR...: one job per package, one after the other on one bus; $work/status.N, out.N.
jobs() {
  local script=$work/jobs.sh n=0 dir
  : >"$script"
  for dir in "$@"; do
    n=$((n + 1))
    echo "\"$flasher\" -path \"$dir\" -port 1-2 -id job$n >\"$work/out.$n\" 2>&1; echo \$? >\"$work/status.$n\"" >>"$script"
  done
  on_bus state bash "$script"
  state=$work/state-state/phone
}
detail() { grep '^【Detail】' "$work/out.$1"; }
resets() { grep -c '^@reset' "$state/commands.log"; }

# 1. A retry whose second flash got no answer: the device is reset, the retry starts at 0.
device '{"type": "no_answer", "command": "flash:*", "nth": 2}'
jobs "$(package retry "$(gzip_step 2)")"
expect_eq "retry: status" 0 "$(cat "$work/status.1")"
expect_partition "retry" "$work/a.img" $((8 * MIB))
expect_eq "retry: resets (the job's first, then after the failure)" 2 "$(resets)"
grep -q '^reset fastboot device after: .*LIBUSB_ERROR_TIMEOUT' "$work/out.1" || fail "retry: the reset is not told"

# 2. A job that failed at chunk 3, then the same job again.
device '{"type": "fail", "command": "flash:*", "nth": 3, "message": "flash write failure"}'
dir=$(package rerun "$(gzip_step 1)")
jobs "$dir" "$dir"
expect_eq "failed at chunk 3: status" 1 "$(cat "$work/status.1")"
expect_eq "failed at chunk 3: detail" "【Detail】Fastboot Exception flash write failure" "$(detail 1)"
expect_eq "re-run: status" 0 "$(cat "$work/status.2")"
expect_partition "re-run" "$work/a.img" $((8 * MIB))
expect_eq "re-run: resets (each job's first, the failed job's on its way out)" 3 "$(resets)"

# 3. A raw whole image after a job that flashed another image: at 0, the rest left as it was.
device ''
jobs "$(package first "$(gzip_step 1)")" \
  "$(package raw "flash: {partition: boot, file: $work/b.img, timeout: {seconds: 10}}")"
expect_eq "gzip, then raw: statuses" "0 0" "$(cat "$work/status.1") $(cat "$work/status.2")"
{ cat "$work/b.img"; tail -c +$((MIB / 2 + 1)) "$work/a.img"; } >"$work/a-under-b.img"
expect_partition "raw after gzip" "$work/a-under-b.img" $((8 * MIB))
expect_eq "gzip, then raw: resets (each job's first)" 2 "$(resets)"

# 3b. The same rule whatever step sends the flash: a gzip flash, then the raw image staged and
# flashed by a plain command, which lands at 0 too (the series is ended before the data).
device ''
jobs "$(package stagecmd "$(gzip_step 1)" "stage: {file: $work/b.img, timeout: {seconds: 5}}" \
  "command: {args: 'flash:boot', timeout: {seconds: 5}}")"
expect_eq "gzip, then stage and flash command: status" 0 "$(cat "$work/status.1")"
expect_partition "stage and flash command after gzip" "$work/a-under-b.img" $((8 * MIB))
grep -q '^reset fastboot device after: the flash of boot before this one' "$work/out.1" ||
  fail "stage after a flash: the end of the series is not told"

# 4. Two flashes of one partition in one job: the second starts at 0 too.
device ''
jobs "$(package twice "$(gzip_step 1)" "$(gzip_step 1)")"
expect_eq "twice: status" 0 "$(cat "$work/status.1")"
expect_partition "twice" "$work/a.img" $((8 * MIB))
expect_eq "twice: resets (the first, then between the flashes)" 2 "$(resets)"

# 5. A job killed in the middle of a download: the next job's first command would be taken
# for data, but the job resets the device before it. (A whole image of 3 MiB in a 4 MiB
# buffer goes as three writes, which the device takes at 2 MB/s: the kill comes between two.)
scenario state '{"devices": [{"name": "phone", "port": "1-2", "serial": "DS1", "max_download_size": "4M",
  "rate": 2000000, "partitions": {"boot": "8M"}}]}'
whole=$(package whole "flash: {partition: boot, file: $work/a.img, timeout: {seconds: 20}}")
cat >"$work/killed.sh" <<EOF
"$flasher" -path "$whole" -port 1-2 -id killed >"$work/out.1" 2>&1 &
while ! grep -q '^download:' "$work/state-state/phone/commands.log" 2>/dev/null; do sleep 0.05; done
kill -9 \$!
"$flasher" -path "$whole" -port 1-2 -id next >"$work/out.2" 2>&1; echo \$? >"$work/status.2"
EOF
on_bus state bash "$work/killed.sh"
state=$work/state-state/phone
grep -q $'^data\tOKAY' "$state/commands.log" && [[ $(grep -c $'^data\tOKAY' "$state/commands.log") == 2 ]] &&
  fail "killed job: its download was not cut short"
expect_eq "after a killed job: status" 0 "$(cat "$work/status.2")"
expect_partition "after a killed job" "$work/a.img" $((8 * MIB))

# 6. A short DATA: once, and the retry after the reset is exact; every time, and the job fails
# at once naming it (not a time-out of a device that took the next command for data).
data_step="flash: {partition: boot, file: $work/b.img, retry: 3, timeout: {seconds: 10}}"
device '{"type": "data_size", "command": "download:*", "size": 4096}'
jobs "$(package short-once "$data_step")"
expect_eq "short DATA once: status" 0 "$(cat "$work/status.1")"
expect_partition "short DATA once" "$work/b.img" $((8 * MIB))
device '{"type": "data_size", "command": "download:*", "size": 4096, "every": true}'
started=$SECONDS
jobs "$(package short-always "$data_step")"
expect_eq "short DATA always: status" 1 "$(cat "$work/status.1")"
expect_eq "short DATA always: detail" "【Detail】Fastboot can't handle this amount of data" "$(detail 1)"
expect_eq "short DATA always: resets (the first, two retries, the job's end)" 4 "$(resets)"
((SECONDS - started < 30)) || fail "short DATA always: took $((SECONDS - started)) s"

finish
