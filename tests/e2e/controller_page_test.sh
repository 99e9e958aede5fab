#!/usr/bin/env bash
# The bench controller's page in a real browser (Debian's Chromium driven by Playwright): while
# three phones are plugged one after another, the tiles show the progress rising and then the
# final states, the failed one with its code and text; the history table lists the jobs and
# its filter keeps the failed one. Device texts (a serial, a failure text) that look like HTML
# stay text. Screenshots go to test-output/controller_page/ in the build directory.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

page_output controller_page

make_package
make_package_without_continue
scenario page '{"devices": []}'

page_story() {
  start_controller page || return
  local watcher
  watch_page 3 120 || return

  $VUSBCTL add "$(bench_phone phone1 1-1 '<img src=x onerror=window.pwned=1>' ', "rate": 2000000')" >/dev/null
  sleep 0.7
  $VUSBCTL add "$(bench_phone phone2 1-2 SER2 ', "faults": [{"type": "fail", "command": "flash:system",
    "message": "<script>window.pwned=2</script>write failure"}]')" >/dev/null
  sleep 0.7
  $VUSBCTL add "$(bench_phone phone3 1-3 "SER3$(printf 'L%.0s' $(seq 122))")" >/dev/null
  wait "$watcher" || { fail "the page watcher failed: $(cat "$work/watch.err")"; return; }

  /usr/bin/python3 - "$output/seen.json" <<'PY' || fail "the page: see above"
import json, sys
seen = json.load(open(sys.argv[1], encoding="utf-8"))
tiles, problems = seen["tiles"], []
def check(what, ok):
    if not ok:
        problems.append(what)
slow = tiles["1-1"]
rising = [p for p in slow["progress"] if 0 < p < 100]
check(f"1-1: progress rises in several steps to 100 ({slow['progress']})",
      len(rising) >= 4 and rising == sorted(set(rising)) and slow["progress"][-1] == 100)
check(f"1-1: flashing, then success ({slow['states']})", slow["states"][-2:] == ["flashing", "success"])
check(f"1-1: the serial shown as text ({slow['final']['serial']!r})",
      slow["final"]["serial"] == "<img src=x onerror=window.pwned=1>")
failed = tiles["1-2"]["final"]
check(f"1-2: failed with its code ({failed})", failed["state"] == "failed" and failed["code"] == "Code 20007")
check(f"1-2: the failure text shown as text ({failed['reason']!r})",
      failed["reason"] == "【Reason】Fastboot execution failed\n"
      "【Detail】Fastboot Exception <script>window.pwned=2</script>write failure")
check(f"1-3: success ({tiles['1-3']['final']})", tiles["1-3"]["final"]["state"] == "success"
      and tiles["1-3"]["final"]["progress"] == 100)
check(f"history ({seen['history']['all']})", sorted(row[0] + " " + row[2] for row in seen["history"]["all"])
      == ["1-1 success", "1-2 failed", "1-3 success"])
check(f"a long serial squeezes no column ({seen['history']['layout']})",
      seen["history"]["layout"] and all(r["started"] and r["serial"] for r in seen["history"]["layout"]))
check(f"history filtered ({seen['history']['failed']})",
      [row[0] + " " + row[2] + " " + row[3] for row in seen["history"]["failed"]] == ["1-2 failed 20007"])
check(f"nothing injected ({seen['injected']})", seen["injected"] == {"elements": 0, "pwned": None})
check(f"no script errors ({seen['pageErrors']})", not seen["pageErrors"])
for problem in problems:
    print("FAIL: page: " + problem)
d = seen["delays"]
print(f"page: {seen['messages']} live messages; event to screen: median {d['median']} ms, "
      f"95th percentile {d['p95']} ms, max {d['max']} ms over {d['count']} changes")
sys.exit(1 if problems else 0)
PY
  for shot in bench.png bench-running.png; do
    [[ $(head -c 8 "$output/$shot" 2>/dev/null | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] ||
      fail "no screenshot $output/$shot"
  done
  echo "screenshots: $output"
}

export output
on_bench_bus page page_story
finish
