#!/usr/bin/env bash
# The flasher against emulated fastboot devices behind the Linux kernel's USB stack and
# the system's libusb, in one boot: the port paths and speeds the kernel reports, getvar,
# flashing whole and split images at high speed and SuperSpeed, a device that
# re-enumerates at another port between two steps, a command the device never answers,
# a kernel driver bound to the interface that the flasher has to detach, and a whole job
# with gzip and sparse pieces.
source "$(dirname "$0")/klab.sh"
MIB=1048576

if ! in_guest; then
  head -c $((2 * MIB)) /dev/urandom >"$work/whole.img"
  { head -c $((2 * MIB)) /dev/urandom; head -c $((4 * MIB)) /dev/zero; head -c $((3 * MIB)) /dev/urandom; } \
    >"$work/split.img"
  # The job's package: a boot image sent as gzip pieces, a system image as an Android sparse one.
  mkdir -p "$work/pkg/img"
  printf '%s\n' 'version: 1.0' 'support: [x]' 'actions:' \
    '  - getvar: {args: product, timeout: {seconds: 10}}' \
    "  - multi_flash: {relate_partition: ['t.json'], timeout: {minutes: 2}}" >"$work/pkg/fastboot.yaml"
  echo '{"partitions": [{"name": "boot", "image": "img/boot.img", "compress": "gzip-1"},
    {"name": "system", "image": "img/system.simg"}]}' >"$work/pkg/t.json"
  { head -c $MIB /dev/urandom; head -c 6000000 /dev/zero; head -c 300000 /dev/urandom; } >"$work/pkg/img/boot.img"
  { head -c $MIB /dev/urandom; head -c $((4 * MIB)) /dev/zero; head -c $MIB /dev/urandom; } >"$work/system.raw"
  img2simg "$work/system.raw" "$work/pkg/img/system.simg"
  scenario '{"devices": [
    {"name": "phone", "port": "1-2", "serial": "KL01", "max_download_size": "3M", "partitions": {"boot": "16M"}},
    {"name": "fast", "port": "2-3", "speed": "super", "serial": "KL02", "max_download_size": "3M",
     "partitions": {"boot": "16M"}},
    {"name": "hop", "port": "1-1", "serial": "HOP",
     "faults": [{"type": "replug", "command": "getvar:product", "return": {"port": "2-5", "speed": "super"}}]},
    {"name": "mute", "port": "1-4", "serial": "MUTE", "faults": [{"type": "no_answer", "command": "getvar:product"}]},
    {"name": "bound", "port": "1-6", "serial": "BOUND", "product_id": "0x4ee1"},
    {"name": "job", "port": "1-7", "serial": "JOB1", "max_download_size": "4M",
     "partitions": {"boot": "8M", "system": "16M"}}]}'
  boot --kernel-driver 18d1:4ee1 --timeout 400

  expect_partition "whole image at high speed" phone boot "$work/whole.img"
  expect_partition "split image at SuperSpeed" fast boot "$work/split.img"
  pieces=$(commands fast | grep -c $'^flash:boot\tOKAY sparse')
  ((pieces >= 3)) || fail "split image: $pieces sparse pieces"
  expect_eq "hop: commands" "getvar:product	OKAY vusb [fault replug]
getvar:serialno	OKAY HOP" "$(commands hop)"
  expect_eq "mute: commands" "getvar:product	(no answer) [fault no_answer]
getvar:serialno	OKAY MUTE" "$(commands mute)"
  grep -q '^@claim' "$work/state/bound/commands.log" || fail "bound: never claimed"
  expect_partition "job: boot from gzip pieces" job boot "$work/pkg/img/boot.img"
  expect_partition "job: system from a sparse image" job system "$work/system.raw"
  expect_eq "job: pieces" "flash:boot OKAY gzip
flash:boot OKAY gzip
flash:system OKAY sparse" "$(commands job | grep '^flash:' | cut -d' ' -f1-2 | tr '\t' ' ')"
  finish
fi

"$wait_usb" 18d1:4ee0 5 60 || fail "the fastboot devices did not come up"
"$wait_usb" 18d1:4ee1 1 20 || fail "the device with a kernel driver did not come up"

# --- --list: port paths and speeds as the kernel reports them (sorted by port path: the
# order of the kernel's listing is its own)
run_flasher --list
expect_eq "list: status" 0 "$status"
expect_eq "list: entries" '[1, 1] 20192 HOP 3 USB 2.0 (高速) True
[1, 2] 20192 KL01 3 USB 2.0 (高速) True
[1, 4] 20192 MUTE 3 USB 2.0 (高速) True
[1, 6] 20193 BOUND 3 USB 2.0 (高速) True
[1, 7] 20192 JOB1 3 USB 2.0 (高速) True
[2, 3] 20192 KL02 4 USB 3.0 (超高速) True
length 6' "$(python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
for d in sorted(doc["all"], key=lambda d: d["portPath"]):
    print(d["portPath"], d["productId"], d["serial"], d["speed"], d["speed_desc"], d["online"])
print("length", doc["length"])' "$out" 2>&1)"

# --- getvar
run_flasher -port 1-2 -cmd "getvar product"
expect_eq "getvar: output" "res=vusb%%" "$(cat "$out")"
expect_eq "getvar: stderr" "" "$(cat "$err")"

# --- flash: a whole image in one download at high speed, a split one at SuperSpeed (the
# partitions are compared on the host after the boot)
run_flasher -port 1-2 -path "$TMPDIR" -cmd "flash boot $work/whole.img"
expect_eq "flash whole: status" 0 "$status"
expect_eq "flash whole: result" "res=b''%%" "$(tail -c 9 "$out")"
run_flasher -port 2-3 -path "$TMPDIR" -cmd "flash boot $work/split.img"
expect_eq "flash split: status" 0 "$status"
grep -q '生成sparse格式文件, split>>' "$out" || fail "flash split: not split: $(head -c 300 "$out")"
expect_eq "flash split: result" "res=None%%" "$(tail -c 10 "$out")"

# --- a device that re-enumerates at another port and speed between two steps
run_flasher -port 1-1 -cmd "getvar product"
expect_eq "hop: first step" "res=vusb%%" "$(cat "$out")"
wait_port 1-1 absent && wait_port 2-5 present
run_flasher -port 2-5 -cmd "getvar serialno"
expect_eq "hop: second step at the new port" "res=HOP%%" "$(cat "$out")"
run_flasher --list
grep -q '"serial": "HOP", "portPath": \[2, 5\], "speed": 4' "$out" || fail "hop: not listed at 2-5: $(cat "$out")"

# --- a command the device never answers: the flasher's time-out, then the device still works
start=$SECONDS
run_flasher -port 1-4 -cmd "getvar product"
elapsed=$((SECONDS - start))
expect_eq "time-out: status" 0 "$status"
expect_eq "time-out: output" "" "$(cat "$out")"
grep -q 'execute cmd error: ' "$err" || fail "time-out: no error: $(cat "$err")"
echo "time-out after $elapsed s: $(cat "$err")"
run_flasher -port 1-4 -cmd "getvar serialno"
expect_eq "after the time-out" "res=MUTE%%" "$(cat "$out")"

# --- a kernel driver bound to the interface: detached by the flasher, which then works
driver=$(basename "$(readlink /sys/bus/usb/devices/1-6:1.0/driver 2>/dev/null)")
expect_eq "bound: the kernel's driver before" "usbserial_generic" "$driver"
run_flasher -port 1-6 -cmd "getvar product"
expect_eq "bound: getvar through the detached interface" "res=vusb%%" "$(cat "$out")"
[[ ! -e /sys/bus/usb/devices/1-6:1.0/driver ]] || fail "bound: the kernel's driver is still bound"

# --- a whole job: a getvar step, then gzip pieces and a sparse image (the partitions are
# compared on the host after the boot)
run_flasher -path "$work/pkg" -port 1-7 -id kernel-lab -part t.json
expect_eq "job: status" 0 "$status"
grep -q '^---》Successful flashing!$' "$out" || fail "job: $(grep -v '刷机总进度' "$out" | tail -n 5) $(tail -n 5 "$err")"

finish
