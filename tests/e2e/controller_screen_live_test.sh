#!/usr/bin/env bash
# The bench page in Chromium while things happen around it: another program holds the history
# database locked while a phone is flashed (the page's history shows the job once the lock is
# gone, with nothing else happening on the bench).
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

page_output controller_screen_live

pkg=$work/pkg
mkdir -p "$pkg/img"
head -c 65536 /dev/urandom >"$pkg/img/boot.img"
printf '%s\n' 'version: 1.5' 'support: [x]' 'actions:' \
  '  - flash: {partition: boot, file: img/boot.img, timeout: {seconds: 60}}' >"$pkg/fastboot.yaml"

# drive STORY PORT: live.js on the page at $url (its answer in $output/STORY.json); sets $driver.
drive() {
  rm -f "$output"/go-*
  env -u LD_LIBRARY_PATH node "$ORVEK_SOURCE_DIR/tests/controller-page/live.js" "$url" "$output" "$1" "$2" \
    >"$output/$1.json" 2>"$work/$1.err" &
  driver=$!
}

# at_step STORY NAME: waits until the driver is at step NAME (false, after a fail, if it ends first)
at_step() {
  for _ in $(seq 300); do
    grep -qx "step $2" "$work/$1.err" && return 0
    kill -0 "$driver" 2>/dev/null || break
    sleep 0.1
  done
  fail "the page driver did not reach $2: $(cat "$work/$1.err")"
  return 1
}

go() { touch "$output/go-$1"; }

scenario lock '{"devices": []}'
lock_story() {
  start_controller lock || return
  local driver holder
  drive lock 1-1
  at_step lock live || return
  go live
  # Another program holds the database's write lock until $work/release exists (a minute at most).
  /usr/bin/python3 -c 'import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
open(sys.argv[2] + ".held", "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
    time.sleep(0.05)
db.execute("ROLLBACK")' "$work/bench.sqlite3" "$work/release" </dev/null >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 100); do [[ -e $work/release.held ]] && break; sleep 0.1; done
  [[ -e $work/release.held ]] || { fail "the lock was not taken"; return; }
  $VUSBCTL add "$(bench_phone phone 1-1 LOCK01)" >/dev/null
  at_step lock locked || return
  expect_eq "nothing written while the lock is held" "" "$(sql "SELECT id FROM jobs")"
  touch "$work/release"
  wait "$holder"
  go locked
  wait "$driver" || { fail "the page driver failed: $(cat "$work/lock.err")"; return; }
  expect_eq "the job written once the lock is gone" "1-1|LOCK01|success" "$(sql "SELECT port, serial, result FROM jobs")"
  holds_image "the locked story" phone boot "$pkg/img/boot.img"
  /usr/bin/python3 - "$output/lock.json" <<'PY' || fail "the page: see above"
import json, sys
seen, problems = json.load(open(sys.argv[1], encoding="utf-8")), []
def check(what, ok):
    if not ok:
        problems.append(what)
check(f"while locked: the tile final, the history without the job ({seen['locked']})",
      seen["locked"]["tile"]["state"] == "success" and seen["locked"]["history"] == [])
check(f"once written: the history lists the job ({seen['released']['history']})",
      seen["released"]["history"] == [["1-1", "LOCK01", "success"]])
check(f"no script errors ({seen['pageErrors']})", not seen["pageErrors"])
for problem in problems:
    print("FAIL: lock: " + problem)
sys.exit(1 if problems else 0)
PY
}

export output
on_bench_bus lock lock_story drive at_step go
finish
