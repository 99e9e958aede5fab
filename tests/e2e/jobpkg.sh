# The flash package and device of the whole-job scripts (sourced after lab.sh): a recipe of
# getvar, stage, oem, multi-flash and continue steps, two partition tables, and a device whose
# storage size leads the multi-flash step to its table by the power-of-two fallback.
MIB=1048576
pkg=$work/pkg

# recipe [STEPS...]: writes fastboot.yaml with the given step lines (default: the main recipe)
recipe() {
  {
    printf 'version: 1.0\nsupport: [x]\nactions:\n'
    if (($#)); then printf '  - %s\n' "$@"; else printf '  - %s\n' "${main_steps[@]}"; fi
  } >"$pkg/fastboot.yaml"
}
main_steps=(
  "getvar: {args: storage, set_var: storage, timeout: {seconds: 10}}"
  "stage: {file: img/stage.bin, timeout: {seconds: 30}}"
  "oem: {args: device-info, success: 'Device', timeout: {seconds: 5}}"
  "multi_flash: {relate_partition: ['tables/part_{storage}.json'], timeout: {minutes: 1}}"
  "continue: {timeout: {seconds: 5}}"
)

# make_package: the images, the tables and the main recipe under $pkg (images made once).
# The storage size "6" counts in units of 1024 M: the fallback tries 4096M, then finds 2048M.
make_package() {
  mkdir -p "$pkg/img" "$pkg/tables"
  [[ -f $pkg/img/boot.img ]] || {
    head -c 100000 /dev/urandom >"$pkg/img/stage.bin"
    head -c $((3 * MIB)) /dev/urandom >"$pkg/img/boot.img"
    head -c $((3 * MIB)) /dev/urandom >"$pkg/img/system.img"
    head -c 5000 /dev/urandom >"$pkg/img/small.img"
  }
  printf '%s\n' '{"format": "ptable", "partitions": [{"name": "boot", "image": "img/boot.img", "compress": "gzip-1"},' \
    ' {"name": "system", "image": "img/system.img"}]}' >"$pkg/tables/part_2048M.json"
  echo '{"partitions": [{"name": "boot", "image": "img/small.img"}]}' >"$pkg/tables/part_64M.json"
  recipe
}

make_package_without_continue() { recipe "${main_steps[@]:0:4}"; }

# The reports of the main package, in order, as "kind|text": info and progress go through the
# reporting sink; "line" is a plain line that a lower layer prints itself.
# Shares: the four weighed steps (getvar, stage, oem, continue) weigh 1 MiB each and take 15
# percent together, 3.75 each; the multi-flash step expands into the table itself (149 bytes,
# weighed 1 MiB) and two 3 MiB images, which share 85 percent as 1:3:3 (12.14, 36.43, 36.43).
# Running sums, rounded half to even: 3.75 -> 4, 7.5 -> 8, 11.25 -> 11, 23.39 -> 23, the gzip
# piece of boot 59.82 -> 60, system in 1 MiB writes 71.96 -> 72, 84.11 -> 84, 96.25 -> 96,
# continue 100 -> 99 (100 only at the end).
main_reports() {
  cat <<EOF
info|---》Start flashing the device
info|执行 fastboot getvar storage
line|refresh serial_number:  JOB01
info|6
progress|4
info|执行 fastboot stage img/stage.bin
progress|8
info|
info|执行 fastboot oem device-info
info|Device unlocked: true
progress|11
info|match partition table: ['tables/part_{storage}.json']
info|Start matching partition table: tables/part_4096M.json
info|Start matching partition table: tables/part_2048M.json
info|Partition table matching successful: tables/part_2048M.json
info|partition match result: tables/part_2048M.json
info|fastboot flash ptable part_2048M.json
line|max-download-size:  4194304
progress|23
info|
info|
info|fastboot flash boot boot.img
line|start flash file： $pkg/img/boot.img
line|max-download-size:  4194304
line|start split gzip file in TIME
line|use gzip level: 1
line|split gzip file over, begin download in TIME
info|
info|
progress|60
line|download over in  TIME
info|fastboot flash system system.img
line|max-download-size:  4194304
progress|72
progress|84
progress|96
info|
info|
info|run fastboot continue
progress|99
EOF
}

# phone_scenario EXTRA: the device at 1-2 with a 4 MiB download buffer; EXTRA is added to its
# JSON object.
phone_scenario() {
  printf '{"devices": [{"name": "phone", "port": "1-2", "serial": "JOB01", "max_download_size": "4M",
  "vars": {"storage": "6", "small": "48M"},
  "oem": {"device-info": {"info": ["Device unlocked: true"], "okay": "Device unlocked"},
          "lock": {"fail": "not allowed"}},
  "partitions": {"ptable": "1M", "boot": "8M", "system": "8M"}%s}]}' "$1"
}

# run_job SCENARIO [FLAGS...]: a job on the package at port 1-2 on a fresh bus; leaves
# $status, $state, $work/out and $work/err.
run_job() {
  local scen=$1
  shift
  state=$work/$scen-state
  on_bus "$scen" "$flasher" -path "$pkg" -port 1-2 -id job-7 "$@"
}

# commands: the device's commands of the last job, bus events left out
commands() { grep -v '^@' "$state/phone/commands.log" || true; }

# job_output [FROM]: standard output from the line holding FROM (default: the start of the
# run) on, time stamps replaced by TIME; without the compressor's "gzip cache" note, which its
# own thread prints at a moment of its choosing (so also inside a progress bar's line)
job_output() {
  perl -0pe 's/gzip cache:  \d+\n//g' "$work/out" | sed -n "/${1:-Start flashing the device}/,\$p" |
    sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/TIME/'
}

# progress_values: the console-line percentages of the last job, on one line
progress_values() { sed -n 's/^\$\$progress\$\$\([0-9]*\)\$\$$/\1/p' "$work/out" | xargs; }

# finale RESULT: the reports that end a job after its steps
finale() {
  if [[ $1 == success ]]; then
    printf '%s\n' 'progress|100' 'info|---》Successful flashing!' 'result|success' 'over|'
  else
    printf '%s\n' 'info|Flashing failed!' "error|$2" 'result|fail' 'over|'
  fi
}

# bar P: the progress bar counting up to P
bar() {
  local i k
  for ((i = 1; i <= $1; i++)); do
    printf '\r刷机总进度: %d%%:  ' "$i"
    for ((k = 0; k < i / 2; k++)); do printf '▓'; done
  done
}

# render console|plain: turns "kind|text" reports into what the job prints. Console lines
# carry every report; without a feedback address info and error texts are plain lines,
# progress is the bar, and neither the final 100 nor the result is shown.
render() {
  local kind text
  while IFS='|' read -r kind text; do
    case $1:$kind in
      *:line) printf '%s\n' "$text" ;;
      *:over) printf '%s\n' '<-------------flash over ---------------->' ;;
      console:*) printf '$$%s$$%b$$\n' "$kind" "$text" ;;
      plain:info | plain:error) printf '%b\n' "$text" ;;
      plain:progress) ((text == 100)) || { bar "$text"; printf '\n'; } ;;
    esac
  done
}

# expect_partition WHAT PARTITION IMAGE: the partition holds IMAGE followed by zeros only
expect_partition() {
  local part=$state/phone/partitions/$2.img size
  size=$(stat -c %s "$3")
  cmp -s <(cat "$3"; head -c $(($(stat -c %s "$part") - size)) /dev/zero) "$part" ||
    fail "$1: the partition does not hold the image"
}
