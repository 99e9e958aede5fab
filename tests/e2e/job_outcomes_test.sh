#!/usr/bin/env bash
# Steps that end well against the odds, through the real executable on the lab: retries,
# skip_fail with set, skip conditions that hold or not, and download progress that goes down
# again on a retry (console-line mode).
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
console=(-address 127.0.0.1:1)  # nothing listens there: console lines after one attempt

make_package
scenario phone "$(phone_scenario '')"


# --- steps that end well

# The first two attempts of the getvar get FAIL; the third one answers, so the step succeeds.
name="retry 3 after two failures"
scenario twofail "$(phone_scenario ', "faults": [{"type": "fail", "command": "getvar:storage", "nth": 1, "message": "busy"},
  {"type": "fail", "command": "getvar:storage", "nth": 2, "message": "busy"}]')"
recipe "getvar: {args: storage, retry: 3, timeout: {seconds: 10}}"
run_job twofail "${console[@]}"
expect_eq "$name: status" 0 "$status"
expect_eq "$name: commands" "$(printf '%s\n' getvar:storage getvar:storage 'getvar:storage	OKAY 6')" \
  "$(commands | sed 's/\t.*\[fault fail\]$//')"
expect_eq "$name: reports" "$(printf '$$info$$%s$$\n' 'busy' 'busy' '6')" "$(grep -E '^\$\$info\$\$(busy|6)\$\$$' "$work/out")"

# The device refuses "oem lock"; skip_fail turns that into success but set stores false, so
# the step conditioned on "not temp.locked" runs and the one on "temp.locked" is skipped.
name="skip_fail with set"
recipe "oem: {args: lock, skip_fail: true, set: locked, timeout: {seconds: 5}}" \
  "getvar: {args: product, skip_when: 'temp.locked', timeout: {seconds: 10}}" \
  "getvar: {args: serialno, skip_when: 'not temp.locked and temp.locked == False', timeout: {seconds: 10}}" \
  "getvar: {args: storage, skip_when: 'temp.locked != False', timeout: {seconds: 10}}"
run_job phone "${console[@]}"
expect_eq "$name: status" 0 "$status"
expect_eq "$name: commands" "$(printf '%s\n' 'oem lock	FAIL not allowed' 'getvar:product	OKAY vusb' 'getvar:storage	OKAY 6')" "$(commands)"
# Four steps of 25 percent each; the skipped one reports its share all the same.
expect_eq "$name: progress" "25 50 75 99 100" "$(progress_values)"
expect_eq "$name: result" '$$result$$success$$' "$(grep '^\$\$result' "$work/out")"

# One 10 MiB image goes down whole in 1 MiB writes: 10, 20, ... 90 percent, then 99 for the
# last MiB (100 is kept for the end). The first "flash" gets FAIL, the retry sends the image
# again from the start, so the percentage goes down to 10 before it climbs again.
name="10 MiB image retried after a refused flash"
scenario big '{"devices": [{"name": "phone", "port": "1-2", "serial": "JOB01", "partitions": {"boot": "16M"},
  "faults": [{"type": "fail", "command": "flash:boot", "message": "write error"}]}]}'
head -c $((10 * MIB)) /dev/urandom >"$pkg/img/ten.img"
recipe "flash: {partition: boot, file: img/ten.img, retry: 2, timeout: {seconds: 30}}"
run_job big "${console[@]}"
expect_eq "$name: status" 0 "$status"
expect_eq "$name: progress" "10 20 30 40 50 60 70 80 90 99 10 20 30 40 50 60 70 80 90 99 100" "$(progress_values)"
expect_eq "$name: flash commands" "$(printf '%s\n' flash:boot 'flash:boot	OKAY raw 10485760 bytes at 0')" \
  "$(commands | grep '^flash:' | sed 's/\t.*\[fault fail\]$//')"
grep -qxF '$$info$$write error$$' "$work/out" || fail "$name: the device's refusal is not reported"
expect_partition "$name: boot" boot "$pkg/img/ten.img"
rm "$pkg/img/ten.img"

# A retry whose first write is under half a percent of the job: boot (3 MiB) shares the job
# with a skipped step of 197 MiB (a sparse file, never read), so each 1 MiB write is 0.5
# percent: 0.5 -> 0 (not reported), 1, 1.5 -> 2; the flash is refused, the retry starts over
# at 0.5 -> 0, which stays unreported, then 1 and 2 again; the skipped step's share gives 99.
name="retry starting under half a percent"
scenario refused '{"devices": [{"name": "phone", "port": "1-2", "serial": "JOB01", "partitions": {"boot": "4M"},
  "faults": [{"type": "fail", "command": "flash:boot", "message": "write error"}]}]}'
truncate -s $((197 * MIB)) "$pkg/img/huge.img"
recipe "flash: {partition: boot, file: img/boot.img, retry: 2, timeout: {seconds: 30}}" \
  "flash: {partition: system, file: img/huge.img, skip_when: 'True', timeout: {seconds: 30}}"
run_job refused "${console[@]}"
expect_eq "$name: status" 0 "$status"
expect_eq "$name: progress" "1 2 1 2 99 100" "$(progress_values)"
expect_partition "$name: boot" boot "$pkg/img/boot.img"
rm "$pkg/img/huge.img"

# Two multi-flash steps share the block of 85 percent that the job keeps for them, 42.5 each,
# so the percentage reaches 99 only with the last image. The getvar step takes the other 15;
# each expansion is the table (1 MiB weight), boot (3 MiB, one gzip piece) and system (3 MiB,
# in 1 MiB writes): 15, 21.07, 39.29, 45.36, 51.43, 57.5 (half to even: 58), then the second
# expansion 63.57, 81.79, 87.86, 93.93, 100 -> 99, and the final 100.
name="two multi-flash steps"
recipe "${main_steps[0]}" "${main_steps[3]}" "${main_steps[3]}"
run_job phone "${console[@]}"
expect_eq "$name: status" 0 "$status"
expect_eq "$name: progress" "15 21 39 45 51 58 64 82 88 94 99 100" "$(progress_values)"
expect_eq "$name: flash commands" "flash:ptable flash:boot flash:system flash:ptable flash:boot flash:system" \
  "$(commands | grep -o '^flash:[a-z]*' | xargs)"

finish
