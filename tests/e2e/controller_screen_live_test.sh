#!/usr/bin/env bash
# The bench page in Chromium while things happen around it:
# - another program holds the history database locked while a phone is flashed: the page's
#   history shows the job once the lock is gone, with nothing else happening on the bench;
# - a phone stops answering during its job: its tile says for how long there has been no news
#   and counts on; a second phone of the same serial waits with a note that says why; the Stop
#   button asks first (no request when the answer is "Keep flashing"), then the job is
#   stopped and recorded so, and the waiting phone is flashed after it, byte for byte.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

page_output controller_screen_live

pkg=$work/pkg
small_package "$pkg" 1.5

# drive STORY PORT [OTHER-PORT]: live.js on the page at $url (its answer in $output/STORY.json);
# sets $driver.
drive() {
  rm -f "$output"/go-*
  env -u LD_LIBRARY_PATH node "$ORVEK_SOURCE_DIR/tests/controller-page/live.js" "$url" "$output" "$@" \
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
check(f"while locked: the page says the history waits ({seen['locked']['waits']!r})",
      seen["locked"]["waits"].startswith("The history cannot be written just now"))
check(f"once written: the page no longer says so ({seen['released']['waits']!r})", seen["released"]["waits"] == "")
check(f"once written: the history lists the job ({seen['released']['history']})",
      seen["released"]["history"] == [["1-1", "LOCK01", "success"]])
check(f"no script errors ({seen['pageErrors']})", not seen["pageErrors"])
for problem in problems:
    print("FAIL: lock: " + problem)
sys.exit(1 if problems else 0)
PY
}

scenario stop '{"devices": []}'
stop_story() {
  start_controller stop --no-news-seconds 1 || return
  local driver
  drive stop 1-1 1-2
  at_step stop live || return
  go live
  $VUSBCTL add "$(bench_phone silent 1-1 TWIN01 ', "faults": [{"type": "no_answer", "command": "flash:boot"}]')" >/dev/null
  wait_api "the job at 1-1 runs" api/ports '[p["state"] for p in d if p["port"] == "1-1"] == ["flashing"]' 30 || return
  $VUSBCTL add "$(bench_phone twin 1-2 TWIN01)" >/dev/null
  at_step stop silent || return
  expect_eq "one job while the twin waits" "1-1|TWIN01|running" "$(sql "SELECT port, serial, result FROM jobs WHERE serial = 'TWIN01'")"
  go silent
  wait "$driver" || { fail "the page driver failed: $(cat "$work/stop.err")"; return; }
  wait_api "the twin's job ends" api/jobs 'len(d) == 3 and all(j["result"] != "running" for j in d)' 60 || return
  expect_eq "the jobs" "1-1|TWIN01|stopped
1-2|TWIN01|success" "$(sql "SELECT port, serial, result FROM jobs WHERE serial = 'TWIN01' ORDER BY seq")"
  holds_image "the twin" twin boot "$pkg/img/boot.img"
  cmp -s -n 65536 "$pkg/img/boot.img" "$state/silent/partitions/boot.img" && fail "the stopped phone holds the image"
  /usr/bin/python3 - "$output/stop.json" "$(sql "SELECT id FROM jobs WHERE serial = 'TWIN01' AND port = '1-1'")" <<'PY' || fail "the page: see above"
import json, re, sys
seen, job, problems = json.load(open(sys.argv[1], encoding="utf-8")), sys.argv[2], []
def check(what, ok):
    if not ok:
        problems.append(what)
silent = seen["silent"]
first, later = (re.fullmatch(r"no news for (\d+) s", t) for t in (silent["quiet"], silent["later"]))
check(f"no news, counted on ({silent['quiet']!r}, then {silent['later']!r})",
      first and later and 1 <= int(first.group(1)) < int(later.group(1)))
check(f"the twin waits and says why ({silent['other']})", silent["other"]["state"] == "waiting"
      and silent["other"]["note"] == "waits: a running job at 1-1 has a device with the serial TWIN01")
check(f"counters while silent ({silent['counters']})",
      {k: silent["counters"][k] for k in ("flashing", "waiting", "succeeded", "failed")}
      == {"flashing": "1", "waiting": "1", "succeeded": "1", "failed": "0"})  # the lock story's job
check(f"the tile's job ({seen['job']})", seen["job"] == job)
check(f"the question ({seen['question']!r})", seen["question"] == "Stop the job on port 1-1 (serial TWIN01)?")
check(f"kept: no request, still flashing ({seen['kept']})",
      seen["kept"]["requests"] == 0 and seen["kept"]["tile"]["state"] == "flashing")
check(f"one stop request, as JSON ({seen['requests']})", seen["requests"] == [
      {"method": "POST", "url": f"/api/jobs/{job}/stop", "type": "application/json", "body": "{}"}])
check(f"the tile says it stops ({seen['asked']})", seen["asked"]["message"] == "stopping…"
      or seen["asked"]["state"] == "stopped")
final = seen["final"]
check(f"the tile stopped: no news, no button, no message ({final})",
      final["state"] == "stopped" and final["news"] == "" and not final["stopShown"] and final["message"] == "")
check(f"the history ({seen['history']})", ["1-1", "TWIN01", "stopped"] in seen["history"])
check(f"no script errors ({seen['pageErrors']})", not seen["pageErrors"])
for problem in problems:
    print("FAIL: stop: " + problem)
sys.exit(1 if problems else 0)
PY
}

export output
on_bench_bus lock lock_story drive at_step go
on_bench_bus stop stop_story drive at_step go
finish
