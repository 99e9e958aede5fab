#!/usr/bin/env bash
# The bench controller with 32 phones plugged at once (small images, one flash step): every
# phone gets exactly one job, every job is recorded with its log and succeeds, every partition
# holds the image byte for byte, and the page in Chromium follows to the end. Reports the
# page's delay from an event reaching the controller to the next frame (a figure, not a limit).
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

page_output controller_load

pkg=$work/pkg
small_package "$pkg" 2.3

# load_ports: the 32 ports, eight on each of four buses
load_ports() { for bus in 1 2 3 4; do for port in 1 2 3 4 5 6 7 8; do echo "$bus-$port"; done; done; }
scenario load '{"devices": []}'

load_story() {
  local started=$SECONDS ports
  mapfile -t ports < <(load_ports)
  start_controller load || return
  local watcher port
  watch_page 32 240 || return
  # All 32 within a fraction of a second: the next listing finds them together.
  for port in "${ports[@]}"; do
    $VUSBCTL add "{\"name\": \"p$port\", \"port\": \"$port\", \"serial\": \"LOAD$port\", \"partitions\": {\"boot\": \"1M\"}}" >/dev/null
  done
  wait_api "32 jobs end" api/jobs 'len(d) == 32 and all(j["result"] != "running" for j in d)' 240
  wait "$watcher" || fail "the page watcher failed: $(cat "$work/watch.err")"
  echo "32 jobs in $((SECONDS - started)) s (controller start included)"

  expect_eq "every phone one job, every job a success" \
    "$(printf '%s|LOAD%s|success|1\n' $(for p in "${ports[@]}"; do echo "$p $p"; done) | sort)" \
    "$(sql "SELECT port, serial, result, (SELECT COUNT(*) > 0 FROM log_lines WHERE job_seq = seq AND kind = 'info'
            AND text = '---》Successful flashing!') FROM jobs" | sort)"
  for port in "${ports[@]}"; do
    cmp -s -n 65536 "$pkg/img/boot.img" "$state/p$port/partitions/boot.img" || fail "p$port: boot does not hold the image"
  done
  /usr/bin/python3 - "$output/seen.json" <<'PY' || fail "the page did not follow"
import json, sys
seen = json.load(open(sys.argv[1], encoding="utf-8"))
finals = {port: tile["final"]["state"] for port, tile in seen["tiles"].items()}
d = seen["delays"]
print(f"page: {seen['messages']} live messages; event to screen: median {d['median']} ms, "
      f"95th percentile {d['p95']} ms, max {d['max']} ms over {d['count']} changes")
ok = len(finals) == 32 and set(finals.values()) == {"success"} and len(seen["history"]["all"]) == 32
if not ok:
    print(f"FAIL: page: tiles {finals}, {len(seen['history']['all'])} history rows")
sys.exit(0 if ok else 1)
PY
}

export output
on_bench_bus load load_story load_ports
finish
