#!/usr/bin/env bash
# "--check -path DIR" through the real executable, with no device and no bus: the guide's
# worked example passes (exit 0), and each broken copy of it fails (exit 1) with one line
# naming the step and the problem: a missing image, a malformed sparse image, a table no
# value can pick, a partition table naming a missing image, a bad pattern, a bad condition,
# a condition reading a variable no step stores, odd -config texts, a -config file no step
# names, a recipe that does not load.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/checks.sh"
flasher=${ORVEK_FLASHER:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
guide=$ORVEK_SOURCE_DIR/examples/recipe-guide

# fresh: a copy of the guide's package at $pkg
fresh() {
  pkg=$work/pkg
  rm -rf "$pkg"
  cp -r "$guide" "$pkg"
}

# check [OPTIONS...]: runs --check on $pkg; leaves $status, $work/out and $work/err
check() {
  "$flasher" --check -path "$pkg" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

# expect_refused NAME LINE: the check failed with exactly LINE and the summary
expect_refused() {
  expect_eq "$1: status" 1 "$status"
  expect_eq "$1: output" "$2
1 problem: the package cannot run" "$(cat "$work/out")"
  expect_eq "$1: stderr" "" "$(cat "$work/err")"
}

name="the guide's example"
fresh
check
expect_eq "$name: status" 0 "$status"
expect_eq "$name: output" "the package can run: 7 steps, 5 files, 1 partition table" "$(cat "$work/out")"
expect_eq "$name: stderr" "" "$(cat "$work/err")"
# Nothing in the package was changed by the check.
diff -r "$guide" "$pkg" >/dev/null || fail "$name: the check changed the package"

name="the guide's example with -part and -config"
head -c 512 /dev/urandom >"$work/alt-misc.img"
check -part partition_64M.json -config images/misc.img "$work/alt-misc.img"
expect_eq "$name: status" 0 "$status"
expect_eq "$name: output" "the package can run: 7 steps, 5 files, 1 partition table" "$(cat "$work/out")"

name="a missing image"
fresh
rm "$pkg/images/misc.img"
check
expect_refused "$name" "step 5 (flash misc): images/misc.img: no such file"

name="an image that is a directory"
fresh
mkdir "$pkg/images/extra.img"
sed -i 's|file: images/misc.img|file: images/extra.img|' "$pkg/fastboot.yaml"
check
expect_refused "$name" "step 5 (flash misc): images/extra.img: not a regular file"

name="a malformed sparse image"
fresh
head -c 65536 /dev/urandom >"$work/raw.img"
img2simg "$work/raw.img" "$work/sparse.img" 4096
head -c $(($(stat -c %s "$work/sparse.img") - 100)) "$work/sparse.img" >"$pkg/images/misc.img"
check
expect_eq "$name: status" 1 "$status"
grep -qE "^step 5 \(flash misc\): images/misc\.img: sparse image .*misc\.img is truncated" "$work/out" ||
  fail "$name: no line for the truncated sparse image: $(cat "$work/out")"
cp "$work/sparse.img" "$pkg/images/misc.img"
check
expect_eq "$name: a whole sparse image passes" 0 "$status"

name="a table no value can pick"
fresh
mv "$pkg/partition_64M.json" "$pkg/table-64M.json"
check
expect_refused "$name" "step 6 (multi_flash): no partition table of the package matches partition_{storage}.json"

name="a table that names a missing image"
fresh
rm "$pkg/images/system.img"
check
expect_refused "$name" "step 6 (multi_flash), table partition_64M.json (flash system): images/system.img: no such file"

name="a table that is not JSON"
fresh
echo '{"partitions": [' >"$pkg/partition_64M.json"
check
expect_eq "$name: status" 1 "$status"
grep -q '^step 6 (multi_flash), table partition_64M.json: ' "$work/out" || fail "$name: no line for the table"

name="a bad pattern"
fresh
sed -i "s|fail: 'orvek-v1'|fail: 'orvek-(v1'|" "$pkg/fastboot.yaml"
check
expect_refused "$name" "step 1 (getvar product): fail pattern: bad pattern 'orvek-(v1': missing closing parenthesis at offset 9"

name="a bad condition"
fresh
sed -i 's|skip_when: not temp.unlocked|skip_when: not (temp.unlocked|' "$pkg/fastboot.yaml"
check
expect_eq "$name: status" 1 "$status"
grep -q '^step 4 (stage images/logo.bin): skip_when: 执行逻辑not (temp.unlocked异常: ' "$work/out" ||
  fail "$name: no line for the condition: $(cat "$work/out")"

name="a condition reading a variable no step stores"
fresh
sed -i 's|skip_when: not temp.unlocked|skip_when: not temp.unlock|' "$pkg/fastboot.yaml"
check
expect_refused "$name" "step 4 (stage images/logo.bin): skip_when reads temp.unlock, which no earlier step stores (set, set_var)"

name="odd -config texts"
fresh
check -config images/misc.img
expect_refused "$name" "-config: takes pairs (a file of the recipe, then the file to flash instead), got 1 texts"

name="a -config file that no step names"
check -config images/mics.img "$work/alt-misc.img"
expect_refused "$name" "-config: images/mics.img is named by no flash step"

name="a -config file that is missing"
check -config images/misc.img "$work/nothing.img"
expect_refused "$name" "step 5 (flash misc): images/misc.img ($work/nothing.img): no such file"

name="a step that cannot be built"
fresh
sed -i 's|timeout: {minutes: 5}|timeout: {minutes: 1.5}|' "$pkg/fastboot.yaml"
check
expect_eq "$name: status" 1 "$status"
grep -q '^step 6 (multi_flash): ' "$work/out" || fail "$name: no line for the step: $(cat "$work/out")"

name="a recipe that does not pass the recipe check"
fresh
sed -i 's|^version: 1.0|version: 1|' "$pkg/fastboot.yaml"
check
expect_eq "$name: status" 1 "$status"
expect_eq "$name: lines" 2 "$(wc -l <"$work/out")"
grep -q '^fastboot.yaml: ' "$work/out" || fail "$name: no line for the recipe"

name="two problems"
fresh
rm "$pkg/images/misc.img" "$pkg/images/logo.bin"
check
expect_eq "$name: status" 1 "$status"
expect_eq "$name: output" "step 4 (stage images/logo.bin): images/logo.bin: no such file
step 5 (flash misc): images/misc.img: no such file
2 problems: the package cannot run" "$(cat "$work/out")"

name="no such directory"
pkg=$work/none
check
expect_refused "$name" "$work/none: not a directory"

# What the check finds that a job would only meet at run time.
name="retry: 0"
fresh
sed -i 's|      retry: 2$|      retry: 0|' "$pkg/fastboot.yaml"
check
expect_eq "$name: status" 1 "$status"
expect_eq "$name: output" "step 3 (oem): oem step: key 'retry' must be at least 1 (the number of attempts), got 0
step 6 (multi_flash): multi_flash step: key 'retry' must be at least 1 (the number of attempts), got 0
2 problems: the package cannot run" "$(cat "$work/out")"

name="a gzip level out of range on a step"
fresh
sed -i 's|gzip_level: 1|gzip_level: 99|' "$pkg/fastboot.yaml"
check
expect_refused "$name" "step 5 (flash misc): gzip level 99 is not one of -1 to 9"

name="a gzip level out of range in a table"
fresh
sed -i 's|gzip-1|gzip-99|' "$pkg/partition_64M.json"
check
expect_refused "$name" "step 6 (multi_flash), table partition_64M.json (flash boot): gzip level 99 is not one of -1 to 9"

# Conditions are tried with every kind of value their variables can hold: `set` stores a
# boolean, `set_var` a text. One that fails for all of them is a problem, one that fails
# for some a warning.
while IFS='|' read -r condition line; do
  name="skip_when: $condition"
  fresh
  sed -i "s|skip_when: not temp.unlocked|skip_when: \"$condition\"|" "$pkg/fastboot.yaml"
  check
  expect_refused "$name" "step 4 (stage images/logo.bin): skip_when: $line"
done <<'EOF'
temp.unlocked > 1|执行逻辑temp.unlocked > 1异常: cannot order boolean and number with '>'
temp.storage|执行逻辑temp.storage失败，接收非布尔类型数据
'a' < 1|执行逻辑'a' < 1异常: cannot order text and number with '<'
temp.storage in temp.unlocked|执行逻辑temp.storage in temp.unlocked异常: 'in' needs two texts, got text and boolean
EOF

name="a condition that fails for some values"
fresh
sed -i "s|skip_when: not temp.unlocked|skip_when: temp.unlocked and temp.storage|" "$pkg/fastboot.yaml"
check
expect_eq "$name: status" 0 "$status"
expect_eq "$name: output" "warning: step 4 (stage images/logo.bin): skip_when fails with temp.unlocked = True, temp.storage = '': 执行逻辑temp.unlocked and temp.storage失败，接收非布尔类型数据
the package can run: 7 steps, 5 files, 1 partition table" "$(cat "$work/out")"

name="a condition reading a variable that a skipped step leaves unstored"
fresh
sed -i "s|      set: unlocked|      set: unlocked\n      skip_when: \"temp.storage == 'x'\"|" "$pkg/fastboot.yaml"
check
expect_eq "$name: status" 0 "$status"
expect_eq "$name: output" "warning: step 4 (stage images/logo.bin): skip_when reads temp.unlocked, which only step 3 (oem unlock-example) stores, and not when it is skipped (or, for set_var, fails): the condition then cannot be evaluated and the job fails
the package can run: 7 steps, 5 files, 1 partition table" "$(cat "$work/out")"

# -config on an image that only the partition table names.
name="-config of a table's image to None"
fresh
check -config images/boot.img None
expect_eq "$name: status" 0 "$status"
expect_eq "$name: output" "the package can run: 7 steps, 4 files, 1 partition table" "$(cat "$work/out")"

name="-config of a table's image to a missing file"
check -config images/boot.img "$work/nothing.img"
expect_refused "$name" "step 6 (multi_flash), table partition_64M.json (flash boot): images/boot.img ($work/nothing.img): no such file"

finish
