#!/usr/bin/env bash
# ctest-label: long
# Crafted packages through the real executable on the lab end in a clear result, never a
# crash or a hang: skip conditions of a hundred thousand operands, partition tables that are
# a device, a pipe or too large, a recipe that starts with a byte-order mark, plain scalars
# that look like floats, and a table of tens of thousands of images.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
console=(-address 127.0.0.1:1)  # nothing listens there: console lines after one attempt
ILLEGAL_TABLE="Partition configuration table is illegal"

make_package
scenario phone "$(phone_scenario '')"

# chain N OPERAND JOINT LAST: N operands joined by JOINT, the last one LAST
chain() {
  python3 -c 'import sys; n, op, joint, last = int(sys.argv[1]), *sys.argv[2:]
print(joint.join([op] * (n - 1) + [last]), end="")' "$@"
}

# expect_failure NAME CODE REASON DETAIL: the last job failed with exactly this message
expect_failure() {
  expect_eq "$1: status" 1 "$status"
  local ending expected
  ending=$(sed -n '/^\$\$info\$\$Flashing failed!\$\$$/,$p' "$work/out")
  expected=$(printf '$$info$$Flashing failed!$$\n$$error$$\n【Code】 %s\n【Reason】%s\n【Detail】%s$$\n$$result$$fail$$\n<-------------flash over ---------------->' "$2" "$3" "$4")
  [[ $ending == "$expected" ]] || fail "$1: ending: $(printf '%q' "${ending:0:400}")"
}

# expect_success NAME: the last job reported success and ended with status 0
expect_success() {
  expect_eq "$1: status" 0 "$status"
  expect_eq "$1: result" '$$result$$success$$' "$(grep -F '$$result$$' "$work/out")"
}

# --- Skip conditions of 100 000 operands (about 2 MB of recipe text, under the 4 MiB limit).
# An oem step that would fail if it ran is skipped by a chain that holds; the flash step runs
# when its chain does not hold.
true_chain=$(chain 100000 "temp.storage == '6'" " and " "'6' in temp.storage")
false_chain=$(chain 100000 "temp.storage == '5'" " or " "temp.storage != '6'")
for row in "and|$true_chain|" "or||$false_chain"; do
  IFS='|' read -r name oem_condition flash_condition <<<"$row"
  recipe "getvar: {args: storage, set_var: storage, timeout: {seconds: 10}}" \
    "oem: {args: lock, skip_when: \"${oem_condition:-True}\", timeout: {seconds: 5}}" \
    "flash: {partition: boot, file: img/small.img, skip_when: \"${flash_condition:-False}\", timeout: {minutes: 1}}"
  run_job phone "${console[@]}"
  expect_success "long $name chain"
  expect_partition "long $name chain: boot" boot "$pkg/img/small.img"
  expect_eq "long $name chain: no oem command" "" "$(commands | grep oem)"
done

# A chain whose last operand names a variable that no step stored: the 20010 failure.
unknown_chain=$(chain 100000 "temp.storage == '6'" " and " "temp.never")
recipe "getvar: {args: storage, set_var: storage, timeout: {seconds: 10}}" \
  "flash: {partition: boot, file: img/small.img, skip_when: \"$unknown_chain\", timeout: {minutes: 1}}"
run_job phone "${console[@]}"
expect_failure "long chain, unknown variable" 20010 "Variable logic execution failed" \
  "执行逻辑${unknown_chain}异常: temp.never was never stored"

# --- Partition tables that are not small regular files fail at once, before any step.
make_package
ln -s /dev/zero "$pkg/tables/zero.json"
mkfifo "$pkg/tables/pipe.json"
{ printf '{"partitions": [], "pad": "'; head -c $((4 * MIB)) /dev/zero | tr '\0' ' '; printf '"}'; } >"$pkg/tables/large.json"
for row in "zero.json|not a regular file" "pipe.json|not a regular file" \
  "large.json|larger than 4194304 bytes"; do
  IFS='|' read -r table reason <<<"$row"
  run_job phone "${console[@]}" -part "tables/$table"
  expect_failure "table $table" 20012 "$ILLEGAL_TABLE" "$pkg/tables/$table: $reason"
  expect_eq "table $table: commands" "" "$(commands)"
done
# Without -part the step reaches the same table through its pattern, after the steps before it.
recipe "getvar: {args: storage, set_var: storage, timeout: {seconds: 10}}" \
  "multi_flash: {relate_partition: ['tables/{storage}.json'], timeout: {minutes: 1}}"
ln -s /dev/zero "$pkg/tables/6.json"
run_job phone "${console[@]}"
expect_failure "table by pattern" 20012 "$ILLEGAL_TABLE" "$pkg/tables/6.json: not a regular file"
# The dump reads the table that "relate_dts" names through the same reader.
recipe "multi_flash: {relate_partition: [], relate_dts: tables/zero.json, timeout: {minutes: 1}}"
"$flasher" --dump -path "$pkg" >"$work/out" 2>"$work/err"
expect_eq "dump of a device: status" 0 "$?"
expect_eq "dump of a device: output" "error" "$(cat "$work/out")"
rm "$pkg/tables/zero.json" "$pkg/tables/pipe.json" "$pkg/tables/large.json" "$pkg/tables/6.json"

# --- A recipe that starts with a byte-order mark loads and flashes like one without.
make_package
{ printf '\xEF\xBB\xBF'; cat "$pkg/fastboot.yaml"; } >"$work/bom.yaml" && mv "$work/bom.yaml" "$pkg/fastboot.yaml"
run_job phone "${console[@]}"
expect_success "byte-order mark"
expect_partition "byte-order mark: ptable" ptable "$pkg/tables/part_2048M.json"
expect_partition "byte-order mark: boot" boot "$pkg/img/boot.img"
expect_partition "byte-order mark: system" system "$pkg/img/system.img"

# --- YAML 1.1 plain scalars: "._5" and "._" are texts (a fraction takes no underscore), so
# they pass as descriptions; "-.5" is a number and fails the check of a text key.
recipe "getvar: {args: storage, desc: ._5, timeout: {seconds: 10}}" \
  "flash: {partition: boot, file: img/small.img, desc: ._, timeout: {minutes: 1}}"
run_job phone "${console[@]}"
expect_success "texts that look like floats"
expect_partition "texts that look like floats: boot" boot "$pkg/img/small.img"
recipe "getvar: {args: -.5, timeout: {seconds: 10}}"
run_job phone "${console[@]}"
expect_eq "a float where a text belongs: code" 1 "$(grep -c '^【Code】 20003$' "$work/out")"

# --- A table of 40 000 images: every one becomes a step and reports its progress. The steps
# are skipped (the device is not written 40 000 times); a flash step after them runs. A cost
# that grew with the square of the table took minutes here; the test's own time limit is the
# bound.
python3 -c 'import json; print(json.dumps({"partitions": [{"name": "boot", "image": "img/boot.img"}] * 40000}))' \
  >"$pkg/tables/big.json"
recipe "multi_flash: {relate_partition: ['tables/none_{storage}.json'], skip_when: 'True', timeout: {minutes: 1}}" \
  "flash: {partition: boot, file: img/small.img, timeout: {minutes: 1}}"
run_job phone "${console[@]}" -part tables/big.json
expect_success "40 000 images"
expect_partition "40 000 images: boot" boot "$pkg/img/small.img"

finish
