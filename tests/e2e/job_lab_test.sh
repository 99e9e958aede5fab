#!/usr/bin/env bash
# Whole flash jobs through the real executable against an emulated device: a package built
# here (getvar of the storage size, stage, oem, a multi-flash step whose table is found by the
# power-of-two size fallback, images with and without "compress", a "format" table, continue)
# in console-line mode and in plain-line mode with the progress bar; then the same package
# with -part, -config overrides, --reboot and a device that comes back at another port.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"

main_commands() {
  local table=$pkg/tables/part_2048M.json
  cat <<EOF
getvar:storage	OKAY 6
download:000186a0	DATA 100000
data	OKAY 100000 bytes
oem device-info	OKAY Device unlocked
getvar:max-download-size	OKAY 0x00400000
download:$(printf %08x "$(stat -c %s "$table")")	DATA $(stat -c %s "$table")
data	OKAY $(stat -c %s "$table") bytes
flash:ptable	OKAY raw $(stat -c %s "$table") bytes at 0
download:GZIP	DATA GZIP
data	OKAY GZIP bytes
flash:boot	OKAY gzip 3145728 bytes at 0
download:00300000	DATA 3145728
data	OKAY 3145728 bytes
flash:system	OKAY raw 3145728 bytes at 0
continue	OKAY
EOF
}

# The commands with the size of the one compressed piece of boot (which depends on the
# compressor) written as GZIP.
commands_gzip_sized() {
  commands | awk '/^flash:boot/ {g = 0} g && /^download:/ {print "download:GZIP\tDATA GZIP"; next}
    g && /^data/ {print "data\tOKAY GZIP bytes"; next} {print} /^flash:ptable/ {g = 1}'
}

make_package
scenario phone "$(phone_scenario '')"

for mode in console plain; do
  name="main package, $mode lines"
  if [[ $mode == console ]]; then
    run_job phone -address 127.0.0.1:1
  else
    run_job phone
  fi
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: stdout" "$(render "$mode" < <(main_reports; finale success))" "$(job_output)"
  expect_eq "$name: stderr" "" "$(cat "$work/err")"
  expect_eq "$name: commands" "$(main_commands)" "$(commands_gzip_sized)"
  expect_partition "$name: ptable" ptable "$pkg/tables/part_2048M.json"
  expect_partition "$name: boot" boot "$pkg/img/boot.img"
  expect_partition "$name: system" system "$pkg/img/system.img"
done

# -part: the multi-flash step is replaced before weighing, so the five steps (getvar, stage,
# oem, the small image, continue) share 100 percent, 20 each.
name="with -part"
run_job phone -part tables/part_64M.json
expect_eq "$name: status" 0 "$status"
expected=$({ cat <<EOF
line|Use the configured partition table: ['tables/part_64M.json']
info|---》Start flashing the device
info|执行 fastboot getvar storage
line|refresh serial_number:  JOB01
info|6
progress|20
info|执行 fastboot stage img/stage.bin
progress|40
info|
info|执行 fastboot oem device-info
info|Device unlocked: true
progress|60
info|fastboot flash boot small.img
line|max-download-size:  4194304
progress|80
info|
info|
info|run fastboot continue
progress|99
EOF
  finale success; } | render plain)
expect_eq "$name: stdout" "$expected" "$(job_output 'Use the configured')"
expect_partition "$name: boot" boot "$pkg/img/small.img"
expect_partition "$name: system untouched" system /dev/null
expect_partition "$name: ptable untouched" ptable /dev/null

# -config: boot comes from a file outside the package, system is left out ("None").
name="with -config"
head -c 2500000 /dev/urandom >"$work/alt.img"
run_job phone -address 127.0.0.1:1 -config img/boot.img "$work/alt.img" img/system.img None
expect_eq "$name: status" 0 "$status"
expect_eq "$name: flash commands" "flash:ptable flash:boot" "$(commands | grep -o '^flash:[a-z]*' | xargs)"
grep -qxF '$$info$$fastboot flash boot alt.img$$' "$work/out" || fail "$name: no flash line for alt.img"
grep -q 'fastboot flash system' "$work/out" && fail "$name: system was flashed"
expect_partition "$name: boot" boot "$work/alt.img"
expect_partition "$name: system untouched" system /dev/null
# Without the system image the expansion is ptable (1 MiB) and boot (2.4 MB), 85 percent
# shared 1:2.38: 11.25 + 25.17 -> 36, then 96.25 -> 96.
expect_eq "$name: progress" "4 8 11 36 96 99 100" "$(progress_values)"

# --reboot after the last step (no continue, so the device is still there): the reboot is sent before the final 100 percent.
name="with --reboot"
make_package_without_continue
run_job phone -address 127.0.0.1:1 --reboot
expect_eq "$name: status" 0 "$status"
expect_eq "$name: last command" "reboot	OKAY" "$(commands | tail -n 1)"
expect_eq "$name: end" "$(printf '%s\n' '$$progress$$99$$' '$$progress$$100$$' '$$info$$---》Successful flashing!$$' \
  '$$result$$success$$' '<-------------flash over ---------------->')" "$(grep -v '^\$\$info\$\$\$\$$' "$work/out" | tail -n 5)"
make_package

# --reboot after continue: the device has left for good, the reboot fails the job and 100
# percent is never reported.
name="with --reboot after continue"
run_job phone -address 127.0.0.1:1 --reboot
expect_eq "$name: status" 1 "$status"
grep -qxF '$$progress$$100$$' "$work/out" && fail "$name: 100 percent reported"
expect_eq "$name: end" "$(printf '%s\n' '$$progress$$99$$' '$$info$$Flashing failed!$$')" \
  "$(grep -B1 -F 'Flashing failed!' "$work/out")"
expect_eq "$name: result" '$$result$$fail$$' "$(grep '^\$\$result' "$work/out")"

# The device answers the storage size, then comes back at 2-1 at SuperSpeed: every later step
# follows it there by its serial and the job ends as on the original port.
name="device switches to SuperSpeed at another port"
scenario replug "$(phone_scenario ', "faults": [{"type": "replug", "command": "getvar:storage",
  "return": {"port": "2-1", "speed": "super"}}]')"
run_job replug -address 127.0.0.1:1
expect_eq "$name: status" 0 "$status"
expect_eq "$name: follow lines" "$(printf '%s\n' '$$info$$notification@switch usb speed: USB 3.0 (超高速)$$' \
  'refresh port path:  [2, 1] switch usb speed:  USB 3.0 (超高速)')" \
  "$(grep -E '^refresh port path|notification@' "$work/out")"
expect_eq "$name: bus events" "$(printf '%s\n' '@plug 1-2 speed 3 fastboot' '@unplug' '@plug 2-1 speed 4 fastboot')" \
  "$(grep -E '^@(plug|unplug)' "$state/phone/commands.log" | head -n 3)"
expect_eq "$name: progress" "4 8 11 23 60 72 84 96 99 100" "$(progress_values)"
expect_partition "$name: boot" boot "$pkg/img/boot.img"
expect_partition "$name: system" system "$pkg/img/system.img"

finish
