#!/usr/bin/env bash
# The command step and the device's INFO texts, through the real executable against an
# emulated A/B device: the end of a production line (flash boot_a, set_active:a, flashing
# lock), a reboot-bootloader after which the next step finds the device where it comes back,
# erase, a command the device refuses, and "oem device-info" answered with INFO lines and an
# empty OKAY, with and without `match: info`.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"

mkdir -p "$pkg/img"
head -c $((2 * MIB + 123)) /dev/urandom >"$pkg/img/boot.img"
head -c 70000 /dev/urandom >"$pkg/img/radio.img"
head -c 50000 /dev/urandom >"$pkg/img/data.img"

# ab_scenario EXTRA: an unlocked A/B phone at 1-2 that answers "oem device-info" as
# bootloaders do; EXTRA is added to its JSON object.
ab_scenario() {
  printf '{"devices": [{"name": "phone", "port": "1-2", "serial": "AB01", "max_download_size": "4M",
  "vars": {"unlocked": "yes"},
  "oem": {"device-info": {"info": ["Device tampered: false", "unlocked"], "okay": ""}},
  "partitions": {"boot_a": "4M", "boot_b": "4M", "radio": "1M", "userdata": "1M"}%s}]}' "$1"
}
scenario ab "$(ab_scenario '')"

flash_boot_a="flash: {partition: boot_a, file: img/boot.img, timeout: {seconds: 30}}"
boot_commands="download:0020007b	DATA 2097275
data	OKAY 2097275 bytes
flash:boot_a	OKAY raw 2097275 bytes at 0"

# plain_line TEXT: the last job printed TEXT as a line of its own
plain_line() { grep -qxF -- "$1" "$work/out"; }

# The recipe is the A/B example of docs/recipe.md, as the guide prints it.
name="A/B line"
sed -n '/^<!-- tests\/e2e\/command_step_test.sh -->$/,/^```$/p' "$ORVEK_SOURCE_DIR/docs/recipe.md" |
  sed '1,2d;$d' >"$pkg/fastboot.yaml"
grep -qF "args: 'flashing lock'" "$pkg/fastboot.yaml" || fail "$name: the guide's example was not found"
run_job ab
expect_eq "$name: status" 0 "$status"
expect_eq "$name: commands" "getvar:max-download-size	OKAY 0x00400000
$boot_commands
set_active:a	OKAY
flashing lock	OKAY
getvar:unlocked	OKAY no" "$(commands)"
expect_partition "$name: boot_a" boot_a "$pkg/img/boot.img"
expect_partition "$name: boot_b untouched" boot_b /dev/null
plain_line "执行 fastboot set_active:a" || fail "$name: no line for set_active:a"
plain_line "执行 fastboot flashing lock" || fail "$name: no line for flashing lock"
plain_line "---》Successful flashing!" || fail "$name: no success line"

# --console: the console lines a job falls back to when its feedback server cannot be
# reached, without trying one.
name="A/B line, --console"
run_job ab -address 127.0.0.1:1
expect_eq "$name: fallback status" 0 "$status"
cp "$work/out" "$work/fallback.out"
run_job ab --console
expect_eq "$name: status" 0 "$status"
expect_eq "$name: the fallback's lines" "$(cat "$work/fallback.out")" "$(cat "$work/out")"
expect_eq "$name: result line" '$$result$$success$$' "$(grep -F '$$result$$' "$work/out")"
expect_partition "$name: boot_a" boot_a "$pkg/img/boot.img"

# The same recipe in simulate mode sends nothing and lists the command steps like the others
# (a simulated job always exits 1).
name="A/B line, simulated"
on_bus ab "$flasher" -path "$pkg" -port 1-2 -id job-7 --simulate
expect_eq "$name: status" 1 "$status"
expect_eq "$name: listed" 2 "$(grep -c "^CommandAction(id='[0-9a-f-]*', timeout=Seconds(value=5), " "$work/out")"
grep -qF "args='flashing lock')" "$work/out" || fail "$name: flashing lock not listed"
expect_eq "$name: commands" "" "$(grep -v '^@' "$work/ab-state/phone/commands.log")"

# A locked device refuses to be flashed: the line's second pass ends in a failure, and the
# device keeps what the first pass wrote.
name="flash after flashing lock"
recipe "command: {args: 'flashing lock', timeout: {seconds: 5}}" "$flash_boot_a"
run_job ab
expect_eq "$name: status" 1 "$status"
expect_eq "$name: refusal" "flash:boot_a	FAIL flashing is not allowed in lock state" "$(commands | grep '^flash:')"
expect_partition "$name: boot_a untouched" boot_a /dev/null

# reboot-bootloader: the device leaves once it answered and comes back 300 ms later at 1-3;
# the next step follows it there by its serial and flashes it.
name="reboot-bootloader, then a flash"
scenario reboot "$(ab_scenario ', "after_reboot_bootloader": {"delay_ms": 300, "port": "1-3"}')"
recipe "command: {args: reboot-bootloader, timeout: {seconds: 5}}" "$flash_boot_a"
run_job reboot
expect_eq "$name: status" 0 "$status"
expect_eq "$name: device log" "@plug 1-2 speed 3 fastboot
@claim
@release
@claim
@reset
@release
@claim
reboot-bootloader	OKAY
@unplug
@plug 1-3 speed 3 fastboot
@claim
getvar:max-download-size	OKAY 0x00400000
$boot_commands
@release" "$(grep -v '^@detach' "$state/phone/commands.log")"
expect_partition "$name: boot_a" boot_a "$pkg/img/boot.img"
plain_line "refresh port path:  [1, 3] switch usb speed:  USB 2.0 (高速)" || fail "$name: the move is not told"

# erase: a flashed partition is all zeros again.
name="erase"
recipe "flash: {partition: userdata, file: img/data.img, timeout: {seconds: 30}}" \
  "command: {args: 'erase:userdata', timeout: {seconds: 5}}"
run_job ab
expect_eq "$name: status" 0 "$status"
expect_eq "$name: erase" "erase:userdata	OKAY erased 1048576 bytes" "$(commands | tail -n 1)"
expect_partition "$name: userdata zeros" userdata /dev/null

# A command the device refuses fails the step with the device's words; retry sends it again.
name="refused command"
recipe "command: {args: 'set_active:c', retry: 2, timeout: {seconds: 5}}" "$flash_boot_a"
run_job ab
expect_eq "$name: status" 1 "$status"
expect_eq "$name: commands" "set_active:c	FAIL invalid slot
set_active:c	FAIL invalid slot" "$(commands)"
grep -qF "invalid slot" "$work/err" "$work/out" || fail "$name: the device's words are not reported"
expect_eq "$name: the line naming the step, then the report" "step 1 of 2 (command set_active:c) failed after 2 attempts
Flashing failed!" "$(grep -A1 -F 'step 1 of 2' "$work/out")"
expect_partition "$name: boot_a untouched" boot_a /dev/null

# "oem device-info": INFO lines, one of them "unlocked", then an empty OKAY. The success
# pattern sees the final text alone by default, so the step fails (skip_fail: its variable
# is false and the radio step is skipped); with `match: info` it sees the INFO lines too.
for match in okay info; do
  name="oem device-info, match: $match"
  recipe "oem: {args: device-info, success: 'unlocked', set: unlocked, skip_fail: true, match: $match, timeout: {seconds: 5}}" \
    "flash: {partition: radio, file: img/radio.img, skip_when: 'not temp.unlocked', timeout: {seconds: 30}}"
  for mode in plain console; do
    if [[ $mode == plain ]]; then run_job ab; else run_job ab --console; fi
    expect_eq "$name, $mode: status" 0 "$status"
    if [[ $mode == plain ]]; then
      plain_line "Device tampered: false" || fail "$name, $mode: first INFO line not reported"
      plain_line "unlocked" || fail "$name, $mode: second INFO line not reported"
    else
      expect_eq "$name, $mode: INFO texts" "$(printf '%s\n' '$$info$$执行 fastboot oem device-info$$' \
        '$$info$$Device tampered: false$$' '$$info$$unlocked$$')" "$(grep -F '$$info$$' "$work/out" | grep -A2 -F 'fastboot oem device-info')"
    fi
    if [[ $match == okay ]]; then
      expect_eq "$name, $mode: commands" "oem device-info	OKAY " "$(commands)"
      plain_line "step 1 of 2 (oem device-info) failed after 1 attempt, and goes on (skip_fail): an empty answer" ||
        fail "$name, $mode: no line for the step that failed"
      plain_line "step 2 of 2 (flash radio) skipped: skip_when holds: not temp.unlocked" ||
        fail "$name, $mode: no line for the skipped step"
      expect_partition "$name, $mode: radio skipped" radio /dev/null
    else
      expect_eq "$name, $mode: no step lines" "" "$(grep '^step ' "$work/out")"
      expect_eq "$name, $mode: commands" "oem device-info	OKAY 
getvar:max-download-size	OKAY 0x00400000
download:00011170	DATA 70000
data	OKAY 70000 bytes
flash:radio	OKAY raw 70000 bytes at 0" "$(commands)"
      expect_partition "$name, $mode: radio" radio "$pkg/img/radio.img"
    fi
  done
done

# The same text as a command step.
name="command 'oem device-info' with match: info, a fail pattern on an INFO line"
recipe "command: {args: 'oem device-info', fail: 'Device tampered', match: info, timeout: {seconds: 5}}"
run_job ab
expect_eq "$name: status" 1 "$status"
expect_eq "$name: commands" "oem device-info	OKAY " "$(commands)"

# A device that moved to another port before an oem step: the session's note of the move is
# not one of the device's INFO texts, so a pattern of the step never sees it.
name="oem step after the device moved, match: info"
scenario moved "$(ab_scenario ', "faults": [{"type": "replug", "command": "getvar:*", "return": {"port": "2-1", "speed": "super"}}]')"
recipe "getvar: {args: unlocked, timeout: {seconds: 10}}" \
  "oem: {args: device-info, fail: 'notification', match: info, timeout: {seconds: 5}}"
run_job moved
expect_eq "$name: status" 0 "$status"
expect_eq "$name: commands" "getvar:unlocked	OKAY yes [fault replug]
oem device-info	OKAY " "$(commands)"
plain_line "refresh port path:  [2, 1] switch usb speed:  USB 3.0 (超高速)" || fail "$name: the move is not told"

# A recipe with an unknown match form is refused before anything is sent.
name="match: everything"
recipe "oem: {args: device-info, match: everything, timeout: {seconds: 5}}"
run_job ab
expect_eq "$name: status" 1 "$status"
grep -qF "key 'match' must be 'okay' or 'info', got 'everything'" "$work/out" "$work/err" ||
  fail "$name: the refusal does not name the key"
expect_eq "$name: commands" "" "$(commands)"


# A command that gets no answer in time leaves the device where nobody knows: its late answer
# would be read as the next command's. The device is reset before the retry, before the next
# step and at the job's end, as after an oem or getvar step. Here the device takes 2 s to
# write what the command asks for, the step waits 1 s, twice (skip_fail), and the next step's
# refusal then fails the job: the device stays unlocked and boot_a holds the image once.
head -c 1000000 /dev/urandom >"$pkg/img/slow.img"
scenario slow "$(ab_scenario ', "flash_rate": 500000, "faults": [{"type": "fail", "command": "flashing lock", "message": "lock refused"}]')"
stage_slow="stage: {file: img/slow.img, timeout: {seconds: 30}}"
slow_flash="command: {args: 'flash:boot_a', timeout: {seconds: 1}, retry: 2, skip_fail: true}"
slow_commands="@plug 1-2 speed 3 fastboot
@claim
@release
@claim
@reset
@release
@claim
download:000f4240	DATA 1000000
data	OKAY 1000000 bytes
@release
@claim
flash:boot_a	OKAY raw 1000000 bytes at 0 [writing 2.00 s]
@release
@claim
@reset
@release
@claim
flash:boot_a	OKAY raw 1000000 bytes at 0 [writing 2.00 s]
@release
@claim
@reset
@release
@claim"
name="command without an answer, then flashing lock"
recipe "$stage_slow" "$slow_flash" "command: {args: 'flashing lock', timeout: {seconds: 10}}"
run_job slow
expect_eq "$name: status" 1 "$status"
expect_eq "$name: device log" "$slow_commands
flashing lock	(no answer) [fault fail]
@release" "$(grep -v '^@detach' "$state/phone/commands.log")"
expect_eq "$name: the refusal is the job's failure" "step 3 of 3 (command flashing lock) failed after 1 attempt
Flashing failed!" "$(grep -A1 -F 'step 3 of 3' "$work/out")"
grep -qxF "【Detail】Fastboot Exception lock refused" "$work/out" || fail "$name: the device's refusal is not the detail"
expect_eq "$name: resets told" 2 "$(grep -c '^reset fastboot device after: Could not receive data' "$work/out")"
expect_partition "$name: boot_a holds the image once" boot_a "$pkg/img/slow.img"

# The same command as the last step: the job ends with the device reset.
name="command without an answer, last step"
recipe "$stage_slow" "$slow_flash"
run_job slow
expect_eq "$name: status (skip_fail)" 0 "$status"
expect_eq "$name: flashes" 2 "$(commands | grep -c '^flash:boot_a')"
expect_eq "$name: reset at the end" "flash:boot_a	OKAY raw 1000000 bytes at 0 [writing 2.00 s]
@reset
@release" "$(grep -v '^@detach' "$state/phone/commands.log" | tail -n 3)"
expect_partition "$name: boot_a" boot_a "$pkg/img/slow.img"

# A device that answered FAIL waits for the next command in a known state: it is not reset,
# so what it staged before stays staged for the command that flashes it.
name="stage, a refused oem step, then flash:boot_a"
recipe "$stage_slow" "oem: {args: nothing, skip_fail: true, timeout: {seconds: 5}}" \
  "command: {args: 'flash:boot_a', timeout: {seconds: 10}}"
run_job ab
expect_eq "$name: status" 0 "$status"
expect_eq "$name: device log" "@plug 1-2 speed 3 fastboot
@claim
@release
@claim
@reset
@release
@claim
download:000f4240	DATA 1000000
data	OKAY 1000000 bytes
@release
@claim
oem nothing	FAIL unknown oem command
@release
@claim
flash:boot_a	OKAY raw 1000000 bytes at 0
@release" "$(grep -v '^@detach' "$state/phone/commands.log")"
grep -q '^reset fastboot device' "$work/out" && fail "$name: the device was reset after its own refusal"
expect_partition "$name: boot_a" boot_a "$pkg/img/slow.img"

# A multi_flash step whose table names an image that is missing fails before it flashes
# anything, with a line naming the step.
name="multi_flash, a table naming a missing image"
mkdir -p "$pkg/tables"
echo '{"partitions": [{"name": "radio", "image": "img/gone.img"}]}' >"$pkg/tables/t_yes.json"
recipe "getvar: {args: unlocked, set_var: u, timeout: {seconds: 10}}" \
  "multi_flash: {relate_partition: ['tables/t_{u}.json'], timeout: {seconds: 30}}"
run_job ab
expect_eq "$name: status" 1 "$status"
expect_eq "$name: the line naming the step, then the report" "step 2 of 2 (multi_flash) failed before flashing: flash file img/gone.img lost!
Flashing failed!" "$(grep -A1 -F 'step 2 of 2' "$work/out")"
expect_eq "$name: commands" "getvar:unlocked	OKAY yes" "$(commands)"
expect_partition "$name: radio untouched" radio /dev/null

# A pattern that refuses the answer: the report is one block, with the answer as its detail.
name="a success pattern the answer does not match"
recipe "command: {args: 'oem device-info', success: 'locked', match: info, timeout: {seconds: 5}}"
run_job ab
expect_eq "$name: status" 1 "$status"
expect_eq "$name: the report" "【Code】 20007
【Reason】Fastboot execution failed
【Detail】Device tampered: false; unlocked; " "$(grep -A2 -F '【Code】' "$work/out")"

# An INFO line that is not UTF-8 is reported with its odd bytes replaced (U+FFFD); the
# device's OKAY stands.
name="an INFO line not UTF-8"
scenario odd "$(ab_scenario ', "faults": [{"type": "non_utf8", "command": "oem *"}]')"
recipe "oem: {args: device-info, timeout: {seconds: 5}}"
run_job odd
expect_eq "$name: status" 0 "$status"
plain_line $'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(bad utf-8\xef\xbf\xbd' || fail "$name: the line is not reported replaced"
plain_line "---》Successful flashing!" || fail "$name: no success line"

# A device's control characters show in a plain line as \xNN: a carriage return cannot make
# an INFO text overwrite its line with a success.
name="an INFO line with a carriage return"
scenario cr "$(ab_scenario '' | sed 's|"info": \["Device tampered: false", "unlocked"\]|"info": ["b\\r---》Successful flashing!\\u001b[2K"]|')"
recipe "oem: {args: device-info, fail: 'b', match: info, timeout: {seconds: 5}}"
run_job cr
expect_eq "$name: status" 1 "$status"
plain_line 'b\x0d---》Successful flashing!\x1b[2K' || fail "$name: the line is not shown escaped"
grep -q $'\r---' "$work/out" && fail "$name: a carriage return reached the output"
plain_line "---》Successful flashing!" && fail "$name: a success line"

finish
