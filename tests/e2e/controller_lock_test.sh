#!/usr/bin/env bash
# The bench controller while another program holds its database (a backup, an sqlite3 shell):
# a phone is flashed meanwhile; the live feed tells the pages that the history waits
# ("writable": false), then that it is written again ("writable": true) once the lock is gone,
# and the API then holds the job as it ended; the phone holds the images byte for byte.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

make_package
make_package_without_continue
scenario lock '{"devices": []}'

lock_story() {
  local intruder=("/usr/bin/python3" "$ORVEK_SOURCE_DIR/tests/e2e/bench_intruder.py")
  start_controller lock || return
  "${intruder[@]}" feed "$url" "$work/feed.stop" "$work/feed.jsonl" &
  local feed=$!
  coproc holder { "${intruder[@]}" hold "$work/bench.sqlite3" "$work/hold.stop"; }
  local held
  read -r -t 30 held <&"${holder[0]}"
  expect_eq "the database is held" held "$held"
  $VUSBCTL add "$(bench_phone phone1 1-1 SER1)" >/dev/null
  wait_api "the job ends on its tile" api/ports '[p["state"] for p in d] == ["success"]' 60 || return
  wait_api "the history waits" api/jobs 'd == []' 5
  touch "$work/hold.stop"
  wait "$holder_PID"
  wait_api "the history holds the job" api/jobs '[(j["port"], j["result"]) for j in d] == [("1-1", "success")]' 30
  touch "$work/feed.stop"
  wait "$feed"
  expect_eq "the pages were told" "False
True" "$(/usr/bin/python3 -c 'import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    message = json.loads(line)
    if "writable" in message:
        print(message["writable"])' "$work/feed.jsonl")"
  holds_image "phone1" phone1 boot "$pkg/img/boot.img"
  holds_image "phone1" phone1 system "$pkg/img/system.img"
  grep -q "the history is written again" "$work/lock.log" || fail "the controller did not say the history is written again"
}

on_bench_bus lock lock_story
finish
