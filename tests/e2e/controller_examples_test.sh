#!/usr/bin/env bash
# The example controllers of examples/controller, each starting jobs for two devices of the
# lab and printing every report: the Node one (npm socket.io, default transports) and the
# Python one (Debian's python3-socketio, threading mode). Each job's events arrive whole and
# in order, both devices hold the images byte for byte, the controllers exit 0.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
examples=$ORVEK_SOURCE_DIR/examples/controller

make_package
device() {  # NAME PORT SERIAL
  printf '{"name": "%s", "port": "%s", "serial": "%s", "max_download_size": "4M", "vars": {"storage": "6"},
    "oem": {"device-info": {"info": ["Device unlocked: true"], "okay": "Device unlocked"}},
    "partitions": {"ptable": "1M", "boot": "8M", "system": "8M"}}' "$@"
}
scenario two "{\"devices\": [$(device phone 1-2 JOB01), $(device tablet 1-3 JOB02)]}"

# The events of one job as the examples print them: "kind|text" as main_reports gives them.
events_of() {  # JOB-ID
  python3 - "$1" "$work/out" <<'PY'
import json, sys
job, kinds = sys.argv[1], {"feedback_log": ("info", "log"), "feedback_error_log": ("error", "log"),
                           "feedback_progress": ("progress", "progress"), "feedback_result": ("result", "result")}
for line in open(sys.argv[2], encoding="utf-8"):
    fields = line.rstrip("\n").split(" ", 3)
    if len(fields) < 4 or fields[0] != job or fields[1] == "exit":
        continue
    if fields[1] != "event":
        print("BAD " + line.rstrip("\n"))
        continue
    kind, member = kinds[fields[2]]
    report = json.loads(fields[3])
    port = [int(n) for n in job.split("-", 1)[1].split("-")]
    if list(report) != [member, "id", "portPath"] or report["id"] != job or report["portPath"] != port:
        print("BAD members " + fields[3])
    print(f"{kind}|{str(report[member]).replace(chr(10), chr(92) + 'n')}")
PY
}

# partition_holds WHAT DEVICE PARTITION IMAGE: the partition holds IMAGE followed by zeros only
partition_holds() {
  local part=$work/two-state/$2/partitions/$3.img size
  size=$(stat -c %s "$4")
  cmp -s <(cat "$4"; head -c $(($(stat -c %s "$part") - size)) /dev/zero) "$part" ||
    fail "$1: $2's $3 does not hold the image"
}

expected=$({ main_reports; finale success; } | grep -v -e '^line|' -e '^over|')
for example in node python; do
  name="$example example"
  if [[ $example == node ]]; then
    on_bus two node "$examples/node/controller.js" --flasher "$flasher" --package "$pkg" 1-2 1-3
  else
    on_bus two /usr/bin/python3 "$examples/python/controller.py" --flasher "$flasher" --package "$pkg" 1-2 1-3
  fi
  expect_eq "$name: status" 0 "$status"
  for job in job-1-2 job-1-3; do
    expect_eq "$name: $job events" "$expected" "$(events_of "$job")"
    grep -qx "$job exit 0 result success" "$work/out" || fail "$name: no summary line for $job"
  done
  for device in phone tablet; do
    partition_holds "$name" "$device" boot "$pkg/img/boot.img"
    partition_holds "$name" "$device" system "$pkg/img/system.img"
  done
done

finish
