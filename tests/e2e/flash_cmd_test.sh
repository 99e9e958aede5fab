#!/usr/bin/env bash
# Single-command mode through the real executable against emulated devices of the virtual
# USB lab: images of every size class reach the partition byte for byte with one download
# and one flash per piece, the buffer size is read as the device words it, and every kind of
# device refusal or fault gives its message.
set -uo pipefail
flasher=${ORVEK_FLASHER:?}
src=${ORVEK_SOURCE_DIR:?}
export VUSB_BUILD_DIR=${ORVEK_BUILD_DIR:?}
with_vusb=$src/tools/vusb/with-vusb
source "$src/tests/e2e/hints.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
MIB=1048576
PART_SIZE=$((16 * MIB))

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {
  [[ "$2" == "$3" ]] || { fail "$1"; diff <(printf '%s\n' "$2") <(printf '%s\n' "$3"); }
}
expect_contains() { grep -qF -- "$2" "$work/$1" || fail "$3: std$1 lacks [$2]: $(head -c 800 "$work/$1")"; }
expect_lacks() { ! grep -qF -- "$2" "$work/$1" || fail "$3: std$1 holds [$2]"; }

# scenario NAME EXTRA: one fastboot device "phone" at 1-2 with a 16 MiB boot partition and a
# 3 MiB buffer; EXTRA is added to its JSON object.
scenario() {
  printf '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", "max_download_size": "3M",
    "partitions": {"boot": "16M"}, "oem": {"hello": {"info": ["one", "two"], "okay": "done"}}%s}]}' \
    "$2" >"$work/$1.json"
}

# run_cmd SCENARIO CMD [FLAGS...]: -cmd CMD on a fresh bus; leaves $status, $state, out, err.
run_cmd() {
  local scen=$1 cmd=$2
  shift 2
  state=$work/state-$scen-$((++runs))
  "$with_vusb" "$work/$scen.json" --state "$state" -- \
    "$flasher" -port 1-2 -path "$work" -cmd "$cmd" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
}
runs=0

# The device's commands (bus events dropped), tab and answer kept.
commands() { grep -v '^@' "$state/phone/commands.log" || true; }

# expect_partition NAME IMAGE: the partition holds IMAGE followed by zeros.
expect_partition() {
  local size
  size=$(stat -c %s "$2")
  cmp -s <(cat "$2"; head -c $((PART_SIZE - size)) /dev/zero) "$state/phone/partitions/boot.img" ||
    fail "$1: the partition does not hold the image"
}

# image NAME SIZE: random bytes, with a run of zero blocks in the middle when large enough.
image() {
  local size=$2 path=$work/$1
  if ((size >= 4 * MIB)); then
    { head -c $((2 * MIB)) /dev/urandom; head -c $((size - 4 * MIB)) /dev/zero
      head -c $((2 * MIB)) /dev/urandom; } >"$path"
  else
    head -c "$size" /dev/urandom >"$path"
  fi
  echo "$path"
}

# progress_lines SIZE: the fractions the whole-file path reports, one per MiB written.
progress_lines() {
  python3 -c 'import sys
size = int(sys.argv[1]); mib = 1 << 20
for sent in range(mib, size + mib, mib): print(repr(min(sent, size) / size))' "$1"
}

scenario plain ''

# --- whole file: 0 bytes, 1 byte, exactly the buffer; one download of the size, one flash
for size in 0 1 $((3 * MIB)); do
  name="whole file of $size bytes"
  img=$(image "whole-$size.img" "$size")
  run_cmd plain "flash boot $img"
  expect_eq "$name: status" 0 "$status"
  expect_partition "$name" "$img"
  # An empty download has no data phase.
  data_line=$( ((size > 0)) && printf 'data\tOKAY %d bytes' "$size")
  expect_eq "$name: commands" "$(printf 'getvar:max-download-size\tOKAY 0x00300000
download:%08x\tDATA %d
%sflash:boot\tOKAY raw %d bytes at 0' "$size" "$size" "${data_line:+$data_line$'\n'}" "$size")" "$(commands)"
  expect_contains out "max-download-size:  3145728" "$name"
  expect_lacks out "split>>" "$name"
  expect_eq "$name: stdout tail" "res=b''%%" "$(tail -c 9 "$work/out")"
  # One fraction per MiB written, each on its own line.
  expect_eq "$name: progress" "$(progress_lines "$size")" \
    "$(grep -E '^[0-9.e-]+$' "$work/out" || true)"
done

# --- split: one block past the buffer, and a few times the buffer with zero blocks inside
for size in $((3 * MIB + 4096)) $((9 * MIB)); do
  name="sparse split of $size bytes"
  img=$(image "split-$size.img" "$size")
  run_cmd plain "flash boot $img"
  expect_eq "$name: status" 0 "$status"
  expect_partition "$name" "$img"
  expect_contains out "生成sparse格式文件, split>>2" "$name"
  expect_eq "$name: res" "res=None%%" "$(tail -c 10 "$work/out")"
  pieces=$(commands | grep -c '^flash:boot	OKAY sparse')
  expect_eq "$name: downloads" "$pieces" "$(commands | grep -c '^download:')"
  expect_eq "$name: flashes" "$pieces" "$(commands | grep -c '^flash:')"
  expect_eq "$name: split lines" "$pieces" "$(grep -c '^split sparse file over, begin download in ' "$work/out")"
  expect_eq "$name: done lines" "$pieces" "$(grep -c '^download over in  ' "$work/out")"
  ((pieces >= 2)) || fail "$name: $pieces pieces"
  while read -r hex; do
    (($((16#$hex)) <= 3 * MIB)) || fail "$name: a piece of $((16#$hex)) bytes"
  done < <(commands | sed -n 's/^download:\([0-9a-f]*\).*/\1/p')
  # One report per piece, the last for the whole image.
  expect_eq "$name: last progress" "1.0" "$(grep -E '^[0-9.e-]+$' "$work/out" | tail -1)"
  expect_eq "$name: progress count" "$pieces" "$(grep -cE '^[0-9.e-]+$' "$work/out")"
done

# --- one byte past the buffer: the sparse splitter refuses a size that is not whole blocks
img=$(image odd.img $((3 * MIB + 1)))
run_cmd plain "flash boot $img"
expect_eq "odd size: status" 0 "$status"
expect_contains err "execute cmd error: Fastboot Exception " "odd size"
expect_lacks out "res=" "odd size"

# --- the buffer size as the device words it
while IFS='|' read -r name answer used; do
  # The device takes 8 MiB whatever it says, so that every size said can be tried.
  scenario mds ", \"max_download_size\": \"8M\", \"vars\": {\"max-download-size\": \"$answer\"}"
  img=$(image "mds.img" $((5 * MIB)))
  run_cmd mds "flash boot $img"
  expect_eq "$name: status" 0 "$status"
  expect_contains out "max-download-size:  $used" "$name"
  expect_eq "$name: result" "res=None%%" "$(tail -c 10 "$work/out")"
  expect_partition "$name" "$img"
done <<'CASES'
with 0x|0x00200000|2097152
without 0x|200000|2097152
blanks around|  0x200000 |2097152
CASES
# Above 1 GiB: capped, and the image fits whole.
scenario mds ', "max_download_size": "8M", "vars": {"max-download-size": "0x80000000"}'
run_cmd mds "flash boot $work/mds.img"
expect_contains out "max-download-size:  1073741824" "above 1 GiB"
expect_eq "above 1 GiB: one download" 1 "$(commands | grep -c '^download:')"
expect_partition "above 1 GiB" "$work/mds.img"
# Failed readings: the line, then the default buffer (the whole 5 MiB image in one piece).
while IFS='|' read -r name extra line; do
  scenario mds "$extra"
  run_cmd mds "flash boot $work/mds.img"
  expect_eq "$name: status" 0 "$status"
  expect_contains out "can not read max-download-size, read var: $line" "$name"
  expect_contains out "max-download-size:  268435456" "$name"
done <<'CASES'
trailing NULs|, "vars": {"max-download-size": "0x300000\u0000\u0000"}|0x300000
zero|, "vars": {"max-download-size": "0x0"}|0x0 because not a usable buffer size
not hexadecimal|, "vars": {"max-download-size": "lots"}|lots because not a hexadecimal size
FAIL|, "max_download_size": "8M", "faults": [{"type": "fail", "command": "getvar:max-download-size", "message": "nope"}]| because
CASES

# --- device refusals and faults, each with its message on stderr and status 0
while IFS='|' read -r name extra cmd message; do
  scenario fault "$extra"
  run_cmd fault "$cmd"
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: stderr" "execute cmd error: $message" "$(cat "$work/err")"
  expect_lacks out "res=" "$name"
done <<CASES
FAIL to getvar|, "faults": [{"type": "fail", "command": "getvar:product", "message": "not today"}]|getvar product|Fastboot Exception not today
FAIL to flash|, "faults": [{"type": "fail", "command": "flash:*", "message": "flash write failure"}]|flash boot $work/plain.json|Fastboot Exception flash write failure
FAIL to continue|, "faults": [{"type": "fail", "command": "continue", "message": "no"}]|continue|Fastboot reported failure
other DATA size|, "faults": [{"type": "data_size", "command": "download:*", "size": 4096}]|stage plain.json|Fastboot can't handle this amount of data
unknown oem|, "faults": []|oem unknown|Fastboot Exception unknown oem command
missing image|, "faults": []|flash boot /no/such.img|Fastboot Exception [Errno 2] No such file or directory: '/no/such.img'
CASES

# --- the results of each command against a device
run_cmd plain "getvar product"
expect_eq "getvar: output" "res=vusb%%" "$(cat "$work/out")"
expect_eq "getvar: stderr" "" "$(cat "$work/err")"
run_cmd plain "getvar  product"
expect_eq "getvar with two spaces" "res=vusb%%" "$(cat "$work/out")"
run_cmd plain "oem hello"
expect_eq "oem: last text" "res=done%%" "$(cat "$work/out")"
# An INFO line that is not UTF-8 is shown with its odd bytes replaced; the OKAY stands.
scenario odd ', "faults": [{"type": "non_utf8", "command": "oem *"}]'
run_cmd odd "oem hello"
expect_eq "oem, an INFO line not UTF-8: status" 0 "$status"
expect_eq "oem, an INFO line not UTF-8: result" "res=done%%" "$(tail -n 1 "$work/out")"
expect_eq "oem, an INFO line not UTF-8: stderr" "" "$(cat "$work/err")"
run_cmd plain "stage plain.json"
expect_eq "stage: result" "res=b''%%" "$(tail -c 9 "$work/out")"
expect_eq "stage: commands" "$(printf 'download:%08x' "$(stat -c %s "$work/plain.json")")" \
  "$(commands | grep -o '^download:[0-9a-f]*')"
run_cmd plain "continue now"
expect_eq "continue ignores later words" "res=b''%%" "$(cat "$work/out")"
expect_eq "continue: command" "continue" "$(commands | cut -f1)"
run_cmd plain "getvar serialno"
expect_eq "serial learned" "res=S1%%" "$(tail -c 8 "$work/out")"

# --- no device at the port: ten attempts two seconds apart, then the disconnection message
printf '{"devices": [{"name": "phone", "port": "1-3", "serial": "S1"}]}' >"$work/away.json"
start=$(date +%s)
run_cmd away "getvar product"
elapsed=$(($(date +%s) - start))
expect_eq "gone: status" 0 "$status"
expect_eq "gone: stderr" \
  "orvek-flasher: no fastboot device at port 1-2; the fastboot device is at port 1-3
execute cmd error: Fastboot Exception Fastboot disconnected and unable to reconnect successfully!" \
  "$(cat "$work/err")"
expect_eq "gone: attempts" 10 "$(grep -c '^reconnect fastboot device\.\.\.$' "$work/out")"
((elapsed >= 19)) || fail "gone: gave up after $elapsed s"
state_of_other=$(grep -v '^@' "$state/phone/commands.log" || true)
expect_eq "gone: the device at another port is left alone" "" "$state_of_other"

# --- a device this user may not open: the same ten attempts, then one line of advice before
# the usual message
scenario denied ', "open_denied": true'
run_cmd denied "getvar product"
expect_eq "denied: status" 0 "$status"
expect_eq "denied: stderr" \
  "$access_line
execute cmd error: Fastboot Exception Fastboot disconnected and unable to reconnect successfully!" \
  "$(cat "$work/err")"
expect_eq "denied: no device command" "" "$(commands)"

# --- command text refused before any device is touched
while IFS='|' read -r name cmd message; do
  run_cmd plain "$cmd"
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: stderr" "execute cmd error: $message" "$(cat "$work/err")"
  expect_eq "$name: no device command" "" "$(commands)"
done <<'CASES'
flash without image|flash boot|cmd error
unknown command|reboot|unknown command  reboot
capitalised|Getvar product|unknown command  Getvar product
CASES
run_cmd plain "   "
expect_eq "only spaces" "execute cmd error: unknown command     " "$(cat "$work/err")"

# --- where the files come from: flash takes its image from the working directory, words
# from the third on joined by single spaces (an empty word keeps its place); stage takes its
# file from the flash directory
mkdir -p "$work/cwd" "$work/flashdir"
head -c 5000 /dev/urandom >"$work/cwd/my  image.img"
head -c 3000 /dev/urandom >"$work/flashdir/staged.bin"
while IFS='|' read -r name cmd expected_log; do
  state=$work/state-files-$((++runs))
  (cd "$work/cwd" && "$with_vusb" "$work/plain.json" --state "$state" -- \
    "$flasher" -port 1-2 -path "$work/flashdir" -cmd "$cmd" >"$work/out" 2>"$work/err" </dev/null)
  expect_eq "$name: log" "$expected_log" "$(commands | cut -f1 | tr '\n' ' ')"
  expect_eq "$name: stderr" "" "$(cat "$work/err")"
done <<'CASES'
image name with two spaces, from the working directory|flash boot my  image.img|getvar:max-download-size download:00001388 data flash:boot 
stage from the flash directory|stage staged.bin|download:00000bb8 data 
CASES
state=$work/state-files-$((++runs))
(cd "$work/cwd" && "$with_vusb" "$work/plain.json" --state "$state" -- \
  "$flasher" -port 1-2 -path "$work/flashdir" -cmd "flash  my  image.img" >"$work/out" 2>"$work/err" </dev/null)
expect_eq "empty partition word: message" "execute cmd error: Fastboot Exception partition does not exist" \
  "$(cat "$work/err")"
expect_eq "empty partition word: the flash command" "flash:" "$(commands | cut -f1 | grep '^flash')"

# --- simulation: every command answers after half a second, without a device
for cmd in "getvar product" "oem hello" "stage x.img" "continue" "flash boot x.img"; do
  start=$(date +%s%N)
  "$flasher" --simulate -port 1-2 -cmd "$cmd" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  expect_eq "simulate $cmd: status" 0 "$status"
  expect_eq "simulate $cmd: tail" "res=simulate-execute%%" "$(tail -c 22 "$work/out")"
  expect_lacks out "reconnect fastboot device" "simulate $cmd"
  ((elapsed_ms >= 500)) || fail "simulate $cmd: answered after $elapsed_ms ms"
done

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
