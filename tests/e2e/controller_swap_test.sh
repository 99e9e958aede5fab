#!/usr/bin/env bash
# The bench controller when a phone is swapped during its job, and when a job hangs:
# - H1 leaves its port 1-2 while it is being flashed and H2 is plugged there: the job is ended
#   and recorded failed, "device changed during the job: H1 → H2; both may be partly flashed",
#   in the database and the API; H2 gets no job while it stays, and one (flashed byte for byte)
#   once it was unplugged and plugged again;
# - the flasher of the job at 1-3 is stopped (SIGSTOP): its tile says for how long it has had
#   no news, the stop endpoint ends it, it is recorded "stopped"; the phone waits until it has
#   left, then is flashed byte for byte.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

make_package
make_package_without_continue
scenario swap '{"devices": []}'

slow_phone() { bench_phone "$@" ', "rate": 1000000'; }

# tile PORT: "state|present|serial|no_news_seconds" of the tile of PORT
tile() {
  api api/ports | /usr/bin/python3 -c 'import json, sys
for p in json.load(sys.stdin):
    if p["port"] == sys.argv[1]:
        print(p["state"], p["present"], p["serial"], p["no_news_seconds"], sep="|")' "$1"
}

# wiped DEVICE: its boot and system partitions made zeros again
wiped() {
  local part
  for part in boot system; do
    truncate -s 0 "$state/$1/partitions/$part.img"
    truncate -s 8M "$state/$1/partitions/$part.img"
  done
}

swap_story() {
  local intruder=("/usr/bin/python3" "$ORVEK_SOURCE_DIR/tests/e2e/bench_intruder.py")
  start_controller swap --no-news-seconds 2 || return
  # H1 leaves right after its boot partition was written.
  $VUSBCTL add "$(bench_phone phoneH1 1-2 H1 ', "faults": [{"type": "unplug", "command": "flash:boot"}]')" >/dev/null
  $VUSBCTL add "$(slow_phone phoneS 1-3 S3)" >/dev/null
  wait_api "both jobs run" api/jobs 'len(d) == 2' 30 || return
  local swapped stopped
  swapped=$(sql "SELECT id FROM jobs WHERE port = '1-2'")
  stopped=$(sql "SELECT id FROM jobs WHERE port = '1-3'")

  # The swap: 2 s after H1 left, H2 at its port.
  wait_api "H1 leaves" api/ports '[p["present"] for p in d if p["port"] == "1-2"] == [False]' 30 || return
  sleep 2
  $VUSBCTL add "$(bench_phone phoneH2 1-2 H2)" >/dev/null
  wait_api "S3 flashes" api/ports '[p["job"]["progress"] >= 23 for p in d if p["port"] == "1-3"] == [True]' 60 || return

  # The hang.
  local pid
  pid=$(pgrep -f -- "-path $pkg -port 1-3 -id ")
  [[ $pid =~ ^[0-9]+$ ]] || { fail "no single flasher at 1-3: $pid"; return; }
  kill -STOP "$pid"
  wait_api "the hung job's tile says so" api/ports \
    '[p["no_news_seconds"] is not None and p["no_news_seconds"] >= 2 for p in d if p["port"] == "1-3"] == [True]' 30
  expect_eq "stop it" "202 {\"stopping\": \"$stopped\"}" \
    "$("${intruder[@]}" request POST "${url}api/jobs/$stopped/stop" Content-Type:application/json '{}')"

  wait_api "both jobs end" api/jobs 'all(j["result"] != "running" for j in d)' 60 || return
  expect_eq "the swap in the database" \
    "1-2|H1|failed||device changed during the job: H1 → H2; both may be partly flashed" \
    "$(sql "SELECT port, serial, result, error_code, error_text FROM jobs WHERE id = '$swapped'")"
  expect_eq "the swap in the API" "failed|device changed during the job: H1 → H2; both may be partly flashed" \
    "$(fields "api/jobs/$swapped" result error_text)"
  expect_eq "the stopped job" "stopped|-9" "$(sql "SELECT result, exit_status FROM jobs WHERE id = '$stopped'")"
  expect_eq "its tile" "stopped|True|S3|None" "$(tile 1-3)"

  sleep 3.5  # three listings
  expect_eq "H2 waits at the port" "failed|True|H2|None" "$(tile 1-2)"
  expect_eq "its tile says why" "waits: H2 came here during the job of H1 and may be partly flashed; unplug it" \
    "$(fields api/ports port note | sed -n 's/^1-2|//p')"
  expect_eq "no job for H2 nor for the stopped phone while they stay" 2 "$(sql 'SELECT COUNT(*) FROM jobs')"

  # The controller restarts: H2 is still held, and says why.
  stop_controllers
  start_controller swap-again --no-news-seconds 2 || return
  sleep 3.5  # three listings
  expect_eq "after a restart, H2 is still held" 2 "$(sql 'SELECT COUNT(*) FROM jobs')"
  expect_eq "after a restart, its tile says why" \
    "waits: H2 came here during the job of H1 and may be partly flashed; unplug it" \
    "$(fields api/ports port note | sed -n 's/^1-2|//p')"

  # Both leave and come back: flashed, byte for byte.
  $VUSBCTL unplug phoneH2 >/dev/null
  $VUSBCTL unplug phoneS >/dev/null
  wait_api "both leave" api/ports '[p["present"] for p in d] == [False, False]' 10
  wiped phoneH2
  wiped phoneS
  sleep 2.5
  $VUSBCTL plug phoneH2 >/dev/null
  $VUSBCTL plug phoneS >/dev/null
  wait_api "both flashed" "api/jobs?result=success" 'len(d) == 2' 90 || return
  expect_eq "the new jobs" "1-2|H2|success
1-3|S3|success" "$(sql "SELECT port, serial, result FROM jobs WHERE seq > 2 ORDER BY port")"
  holds_image "H2" phoneH2 boot "$pkg/img/boot.img"
  holds_image "H2" phoneH2 system "$pkg/img/system.img"
  holds_image "S3" phoneS boot "$pkg/img/boot.img"
  holds_image "S3" phoneS system "$pkg/img/system.img"
}

# Two phones with one serial: H1's job at 1-2 runs while the other, plugged at 1-3, waits.
# H1 re-enumerates after its boot partition (away for a minute): the flasher looks for its
# serial and finds it at 1-3 only. The job must not go on there as if it were H1's: it is ended
# and recorded as a device change with both ports, and neither phone gets a job while it stays.
twin_story() {
  rm -f "$work"/bench.sqlite3*
  start_controller twin || return
  $VUSBCTL add "$(bench_phone phoneH1 1-2 SAME01 ', "rate": 1500000, "faults": [{"type": "replug", "command": "flash:boot", "return": {"delay_ms": 60000}}]')" >/dev/null
  wait_api "H1's job runs" api/jobs 'len(d) == 1' 30 || return
  $VUSBCTL add "$(bench_phone twin 1-3 SAME01)" >/dev/null
  wait_api "the twin waits" api/ports '[p["note"] for p in d if p["port"] == "1-3"] == ["waits: a running job at 1-2 has a device with the serial SAME01"]' 30 || return
  wait_api "the job ends" api/jobs 'd[0]["result"] != "running"' 60 || return
  expect_eq "the device change in the database" \
    "1-2|SAME01|failed|device changed during the job: SAME01 at 1-2 → SAME01 at 1-3; both may be partly flashed" \
    "$(sql "SELECT port, serial, result, error_text FROM jobs")"
  sleep 3.5  # three listings
  expect_eq "the twin is held" "1-3|waits: SAME01 here was seen with the device of the job at 1-2 and may be partly flashed; unplug it" \
    "$(fields api/ports port note | grep '^1-3|')"
  expect_eq "no job for the twin" 1 "$(sql 'SELECT COUNT(*) FROM jobs')"
  if cmp -s <(head -c "$(stat -c %s "$pkg/img/system.img")" "$state/phoneH1/partitions/system.img") "$pkg/img/system.img"; then
    fail "H1's system partition holds the image, though its job was ended before"
  fi
}

# H1's job reported success and its flasher pauses before it exits; H1 left after "continue"
# and H2 is plugged at once at its port: H1's job is a success (H1 byte for byte), and H2 is a
# new phone that gets a job of its own, once H1's has ended. H2's serial holds a line break,
# which the flasher's console line of the serial cuts: no device change is made of it.
after_success_story() {
  rm -f "$work"/bench.sqlite3*
  start_controller after || return
  $VUSBCTL add "$(bench_phone phoneH1 1-2 H1)" >/dev/null
  $VUSBCTL wait phoneH1 absent --timeout 60 >/dev/null || { fail "H1 did not leave after its job"; return; }
  $VUSBCTL add "$(bench_phone phoneH2 1-2 'H2\nX')" >/dev/null
  wait_api "both jobs end" api/jobs 'len(d) == 2 and all(j["result"] != "running" for j in d)' 90 || return
  expect_eq "both succeeded" "1-2|H1|success|0|
1-2|H2
X|success|0|" "$(sql "SELECT port, serial, result, exit_status, error_text FROM jobs ORDER BY seq")"
  local phone
  for phone in phoneH1 phoneH2; do
    holds_image "$phone" "$phone" boot "$pkg/img/boot.img"
    holds_image "$phone" "$phone" system "$pkg/img/system.img"
  done
}

# M re-enumerates at 1-3 during its job (after its oem step): the job follows it. The tile of
# 1-3 shows that job, not a second waiting phone, nor do the counters count one; after its
# success M is left alone at 1-3.
moved_story() {
  rm -f "$work"/bench.sqlite3*
  start_controller moved || return
  $VUSBCTL add "$(bench_phone phoneM 1-2 M1 ', "rate": 1500000, "faults": [{"type": "replug", "command": "oem *", "return": {"port": "1-3", "delay_ms": 300}}]')" >/dev/null
  wait_api "1-3 shows the job" api/ports '[p["note"] for p in d if p["port"] == "1-3"] == ["the device of the job at 1-2, moved here"]' 30 || return
  expect_eq "while it runs: the counters" "1|0" "$(fields api/summary ports | /usr/bin/python3 -c 'import ast, sys
ports = ast.literal_eval(sys.stdin.read())
print(ports["flashing"], ports["waiting"], sep="|")')"
  wait_api "the job ends" api/jobs 'd[0]["result"] != "running"' 60 || return
  sleep 3.5  # three listings
  expect_eq "the job" "1-2|M1|success" "$(sql "SELECT port, serial, result FROM jobs")"
  expect_eq "1-3's tile" "1-3|success|True|M1|" "$(fields api/ports port state present serial note | grep '^1-3|')"
  expect_eq "after it: the counters" "0|0" "$(fields api/summary ports | /usr/bin/python3 -c 'import ast, sys
ports = ast.literal_eval(sys.stdin.read())
print(ports["flashing"], ports["waiting"], sep="|")')"
  holds_image "M1" phoneM boot "$pkg/img/boot.img"
  holds_image "M1" phoneM system "$pkg/img/system.img"
}

on_bench_bus swap swap_story tile wiped slow_phone
make_package
on_bench_bus swap after_success_story
make_package_without_continue
on_bench_bus swap twin_story
on_bench_bus swap moved_story
finish
