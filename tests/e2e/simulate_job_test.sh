#!/usr/bin/env bash
# A simulated flash job through the real executable: no device, every operation answers
# "simulate-execute", the steps are listed before the run, and the exit status is always 1.
set -euo pipefail
: "${ORVEK_FLASHER:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

pkg=$work/pkg
mkdir -p "$pkg/img"
cat > "$pkg/fastboot.yaml" <<'YAML'
version: 1.0
support: [x]
actions:
  - getvar: {args: storage-size, set_var: storage, timeout: {seconds: 10}, success: simulate}
  - multi_flash: {relate_partition: ['t_{storage}.json'], timeout: {minutes: 1}}
  - continue: {timeout: {seconds: 5}}
YAML
echo '{"partitions": [{"name": "boot", "image": "img/boot.img", "compress": "gzip-1"}, {"name": "system", "image": "img/sys.img"}]}' > "$pkg/t.json"
echo boot > "$pkg/img/boot.img"
echo sys > "$pkg/img/sys.img"

bar() {  # the progress bar counting up to $1, then a line break
  local i k
  for ((i = 1; i <= $1; i++)); do
    printf '\r刷机总进度: %d%%:  ' "$i"
    for ((k = 0; k < i / 2; k++)); do printf '▓'; done
  done
  printf '\n'
}
common() {  # time limit, set_var, success, part_config
  printf "timeout=%s, fail=None, set=None, set_var=%s, success=%s, skip_fail=False, flash_dir='%s', flash_config=None, part_config=%s, desc='', skip_when=None, retry=1" "$1" "$2" "$3" "$pkg" "$4"
}

# Plain lines and the bar (no feedback address), with -part: the multi-flash step is replaced
# by the table's flash steps before the listing.
status=0
"$ORVEK_FLASHER" --simulate -path "$pkg" -port 1-2 -id job1 -part t.json > "$work/out" 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "exit status $status, expected 1"
[ "$(head -n 1 "$work/out")" = "模拟刷机模式" ] || fail "first line: $(head -n 1 "$work/out")"
{
  echo "Use the configured partition table: ['t.json']"
  # The generated flash steps hand on the step's time-limit record and leave part_config empty.
  echo "GetVarAction(id=ID, $(common "Seconds(value=10)" "'storage'" "'simulate'" "['t.json']"), args='storage-size')"
  echo "FLashAction(id=ID, $(common "Minutes(value=60)" None None "[]"), partition='boot', file='img/boot.img', gzip_level=1)"
  echo "FLashAction(id=ID, $(common "Minutes(value=60)" None None "[]"), partition='system', file='img/sys.img', gzip_level=None)"
  echo "ContinueAction(id=ID, $(common "Seconds(value=5)" None None "['t.json']"))"
  echo "---》Start flashing the device"
  echo "执行 fastboot getvar storage-size"
  bar 25
  echo "fastboot flash boot boot.img"
  bar 50
  echo "fastboot flash system sys.img"
  bar 75
  echo "run fastboot continue"
  bar 99
  echo "<-------------flash over ---------------->"
} > "$work/expected"
sed -n '/^Use the configured partition table/,$p' "$work/out" |
  sed -E "s/id='[0-9a-f-]{36}'/id=ID/" > "$work/actual"
diff -u "$work/expected" "$work/actual" || fail "plain-line output differs"
[ ! -s "$work/err" ] || fail "unexpected standard error: $(cat "$work/err")"

# Without -part the step stays in the listing and is expanded when the run reaches it; the
# simulated answer is no size, so the matching fails: its text on standard error, status 1,
# no over line.
status=0
"$ORVEK_FLASHER" --simulate -path "$pkg" -port 1-2 -id job1 > "$work/out" 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "exit status $status, expected 1"
grep -q "^MultiFlash(id='[0-9a-f-]\{36\}', timeout=Minutes(value=60)" "$work/out" || fail "no MultiFlash in listing"
grep -q "flash over" "$work/out" && fail "over line after a simulated failure"
printf '\n【Code】 20014\n【Reason】Unable to identify flashing media as partition table not matched\n【Detail】the value %s of temp.storage is not a size (a whole number, optionally with M)\n' \
  "'simulate-execute'" > "$work/expected_err"
diff -u "$work/expected_err" "$work/err" || fail "standard error differs"

# A package problem in simulation: the failure text on standard error, status 1.
status=0
"$ORVEK_FLASHER" --simulate -path "$work/none" -port 1-2 -id job1 > "$work/out" 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "exit status $status, expected 1"
printf '\n【Code】 20001\n【Reason】The flashing path does not exist\n【Detail】%s not exist\n' "$work/none" > "$work/expected_err"
diff -u "$work/expected_err" "$work/err" || fail "standard error differs"
echo PASS
