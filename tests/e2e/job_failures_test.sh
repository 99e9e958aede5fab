#!/usr/bin/env bash
# ctest-label: long
# Every failure code that a whole job reports, through the real executable on the lab: the
# info "Flashing failed!", the message as one console line, the result "fail", exit status 1;
# package problems found before anything reaches the device, the device looked for before
# the package.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
console=(-address 127.0.0.1:1)  # nothing listens there: console lines after one attempt

make_package
scenario phone "$(phone_scenario '')"
scenario empty '{"devices": []}'
# A device this user may not open: the failure's own text, and one line of advice.
scenario denied "$(phone_scenario ', "open_denied": true')"

# --- jobs that fail: SCENARIO | FLAGS | RECIPE (steps separated by ;) | CODE | REASON | DETAIL
# DETAIL is a pattern (shell glob); the message must be exactly "\n【Code】 CODE\n【Reason】REASON
# \n【Detail】DETAIL". A RECIPE of "-" keeps the main recipe, "none" removes the package.
bad() {
  echo '{"partitions": [{"name": "boot", "image": "img/boot.img", "compress": "zip-5"}]}' >"$pkg/tables/bad.json"
  echo '{"partitions": [{"name": "boot", "image": "img/gone.img"}]}' >"$pkg/tables/gone.json"
}
cases=(
  "empty|-path $work/none||20006|Fastboot device initialization failed|No device available, or it is in the wrong configuration."
  "denied|||20006|Fastboot device initialization failed|LIBUSB_ERROR_ACCESS \\[-3\\]"
  "phone|-path $work/none -config img/boot.img||20013|Flashing file configuration error|The configuration of the flashing file cannot be resolved"
  "phone|-path $work/none||20001|The flashing path does not exist|$work/none not exist"
  "phone||none|20004|The flashing file is illegal. Please check the flashing package|$pkg/fastboot.yaml not exist"
  "phone||actions: [|20004|The flashing file is illegal. Please check the flashing package|$pkg/fastboot.yaml load error!"
  "phone||getvar: {args: storage}|20003|The flashing file is illegal. Please check the flashing package|*timeout*"
  "phone||getvar: {args: storage, timeout: {seconds: 10}};flash: {partition: boot, file: img/none.img, timeout: {seconds: 9}}|20008|The flashing file is missing!|flash file img/none.img lost!"
  "phone||getvar: {args: storage, success: '7', timeout: {seconds: 10}}|20007|Fastboot execution failed|6"
  "phone||oem: {args: lock, retry: 2, timeout: {seconds: 5}}|20007|Fastboot execution failed|Fastboot Exception not allowed"
  "phone||getvar: {args: storage, skip_when: 'temp.never == 1', timeout: {seconds: 10}}|20010|Variable logic execution failed|执行逻辑temp.never == 1异常: ?*"
  "phone||getvar: {args: storage, set_var: size, timeout: {seconds: 10}};getvar: {args: product, skip_when: 'temp.size', timeout: {seconds: 10}}|20010|Variable logic execution failed|执行逻辑temp.size失败，接收非布尔类型数据"
  "phone||getvar: {args: small, set_var: storage, timeout: {seconds: 10}};multi_flash: {relate_partition: ['tables/part_{storage}.json'], timeout: {minutes: 1}}|20014|Unable to identify flashing media as partition table not matched|partition table is null"
  # A recipe of one multi-flash step weighs nothing before the run; the job still gets as far
  # as the step, whose variable no step has stored.
  "phone||multi_flash: {relate_partition: ['tables/part_{storage}.json'], timeout: {minutes: 1}}|20014|Unable to identify flashing media as partition table not matched|partition table is null"
  "phone|-part tables/none.json|-|20012|Partition configuration table is illegal|*tables/none.json*"
  "phone|-part tables/part_64M.json tables/bad.json|-|20015|Compress format error, please check the partition configuration table of the flashing package|The compress defined in the partition table is illegal"
  "phone|-part tables/gone.json|-|20008|The flashing file is missing!|flash file img/gone.img lost!"
  "phone|-part img/stage.bin|-|20012|Partition configuration table is illegal|?*"
)
for row in "${cases[@]}"; do
  IFS='|' read -r scen flags steps code reason detail <<<"$row"
  name="fails with $code ($steps$flags)"
  make_package
  bad
  case $steps in
    -) ;;
    none) rm "$pkg/fastboot.yaml" ;;
    'actions: [') printf 'version: 1.0\nactions: [\n' >"$pkg/fastboot.yaml" ;;
    *) IFS=';' read -ra list <<<"$steps"; recipe "${list[@]}" ;;
  esac
  # shellcheck disable=SC2086  # the flags are words
  run_job "$scen" "${console[@]}" $flags
  expect_eq "$name: status" 1 "$status"
  # From "Flashing failed!" on: the message as one console line, the result, the over line.
  ending=$(sed -n '/^\$\$info\$\$Flashing failed!\$\$$/,$p' "$work/out")
  head=$(printf '$$info$$Flashing failed!$$\n$$error$$\n【Code】 %s\n【Reason】%s\n【Detail】' "$code" "$reason")
  tail=$'$$\n$$result$$fail$$\n<-------------flash over ---------------->'
  # shellcheck disable=SC2053  # the detail is a pattern
  [[ $ending == "$head"$detail"$tail" ]] || fail "$name: ending: $(printf '%q' "$ending")"
  if [[ $steps == 'actions: [' ]]; then
    # The loader names the place where the text stopped being YAML (a diagnostic).
    [[ $(cat "$work/err") == "$pkg/fastboot.yaml: line 3, column 1: "?* ]] || fail "$name: stderr: $(cat "$work/err")"
  elif [[ $scen == denied ]]; then
    expect_eq "$name: stderr" "$access_line" "$(cat "$work/err")"
  elif [[ $scen == empty ]]; then
    # No device at the port, none on the bus: one line says so (tests/e2e/device_hints_test.sh).
    expect_eq "$name: stderr" "orvek-flasher: no fastboot device at port 1-2; there is no fastboot device on the bus" \
      "$(cat "$work/err")"
  else
    expect_eq "$name: stderr" "" "$(cat "$work/err")"
  fi
  if [[ $code == 20014 && $steps == getvar* ]]; then
    # 48M is below the smallest candidate (64M): nothing is tried, the step says so and fails,
    # with a line naming the step.
    expect_eq "$name: log" "$(printf '$$info$$%s$$\n' "match partition table: ['tables/part_{storage}.json']" \
      'not match any partition ')
step 2 of 2 (multi_flash) failed before flashing: partition table is null
\$\$info\$\$Flashing failed!\$\$" "$(grep -A3 -F 'match partition table' "$work/out")"
  fi
  # Package problems are found before any step runs: nothing reaches the device.
  case $code in
    20001 | 20003 | 20004 | 20008 | 20012 | 20013 | 20015)
      expect_eq "$name: commands" "" "$(commands)" ;;
  esac
done

finish
