#!/usr/bin/env bash
# The bench controller killed (SIGKILL) while a job runs: its flasher dies with it, and the
# controller started again on the same database shows that job as interrupted, the finished
# one unchanged, flashes the interrupted phone anew and leaves the finished one alone. Stopped
# with SIGTERM, it ends its jobs itself and records them as interrupted. A second controller on
# the database refuses to start while the first runs, as does one given a file that is not a
# database or an IPv6 address to listen on.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

make_package
make_package_without_continue
# phone2 and phone3 take 1 MB/s: their jobs last some seconds, long enough to be cut.
slow_phone() { bench_phone "$@" ', "rate": 1000000'; }
scenario restart "{\"devices\": [$(bench_phone phone1 1-1 SER1), $(slow_phone phone2 1-2 SER2)]}"

# flashers_of PORT: how many flasher processes run a job at PORT (the job id on their command
# line is the job's secret, not the one the API shows)
flashers_of() { pgrep -c -f -- "-path $pkg -port $1 -id " || true; }

# wait_no_flasher WHAT PORT: the flasher of the job at PORT is gone within 5 s
wait_no_flasher() {
  for _ in $(seq 50); do
    (($(flashers_of "$2") == 0)) && return 0
    sleep 0.1
  done
  fail "$1: the flasher of $2 still runs"
}

# refused WHAT STATUS WORDS OPTION...: the controller with these options (and the package and
# the flasher) exits with STATUS at once, and its last line ends with WORDS
refused() {
  "$ORVEK_SOURCE_DIR/controller/run.sh" --package "$pkg" --flasher "$flasher" "${@:4}" >"$work/refused.log" 2>&1
  expect_eq "$1: exit status" "$2" "$?"
  [[ $(tail -n 1 "$work/refused.log") == *"$3" ]] || fail "$1: its words: $(cat "$work/refused.log")"
}

restart_story() {
  printf 'not a database, not even empty\n' >"$work/junk.sqlite3"
  refused "not a database" 1 "controller: cannot use the database $work/junk.sqlite3: file is not a database" \
    --listen 127.0.0.1:0 --db "$work/junk.sqlite3"
  refused "an IPv6 address" 2 "listen on an IPv4 address or a host name (0.0.0.0 for every one)" \
    --listen '[::1]:0' --db "$work/junk.sqlite3"
  refused "a bare IPv6 address" 2 "listen on an IPv4 address or a host name (0.0.0.0 for every one)" \
    --listen ::1:0 --db "$work/junk.sqlite3"

  start_controller first || return
  wait_api "phone1 done, phone2 half way" api/ports \
    '{p["port"]: (p["state"], p["job"]["progress"] >= 23) for p in d} == {"1-1": ("success", True), "1-2": ("flashing", True)}' 60 || return
  local done_row cut
  done_row=$(sql "SELECT * FROM jobs WHERE port = '1-1'")
  cut=$(sql "SELECT id FROM jobs WHERE port = '1-2'")
  expect_eq "phone2's flasher runs" 1 "$(flashers_of 1-2)"

  kill -KILL "$controller"
  wait "$controller" 2>/dev/null
  wait_no_flasher "killed controller" 1-2
  expect_eq "the database still says running" running "$(sql "SELECT result FROM jobs WHERE id = '$cut'")"

  start_controller second || return
  grep -qxF "controller: job $cut was running when the controller stopped: interrupted" "$work/second.log" ||
    fail "the second start did not say it marked $cut"
  expect_eq "cut job interrupted" "interrupted|the controller stopped while this job ran|yes" \
    "$(fields "api/jobs/$cut" result error_text ended_at | sed 's/|[0-9T:.Z-]*$/|yes/')"
  expect_eq "finished job intact" "$done_row" "$(sql "SELECT * FROM jobs WHERE port = '1-1'")"
  wait_api "phone2 flashed anew" api/jobs '[j["result"] for j in d if j["port"] == "1-2"] == ["success", "interrupted"]' 60
  holds_image "phone2" phone2 boot "$pkg/img/boot.img"
  holds_image "phone2" phone2 system "$pkg/img/system.img"
  sleep 2.5
  expect_eq "phone1 not flashed again" 1 "$(sql "SELECT COUNT(*) FROM jobs WHERE port = '1-1'")"

  # SIGTERM during a job: the controller ends the flasher and records the job as interrupted.
  $VUSBCTL add "$(slow_phone phone3 1-3 SER3)" >/dev/null
  wait_api "phone3 half way" api/ports '[p["job"]["progress"] >= 23 for p in d if p["port"] == "1-3"] == [True]' 60 || return
  cut=$(sql "SELECT id FROM jobs WHERE port = '1-3'")

  # Another controller on this database refuses to start and leaves the running job alone.
  "$ORVEK_SOURCE_DIR/controller/run.sh" --package "$pkg" --listen 127.0.0.1:0 --db "$work/bench.sqlite3" \
    --flasher "$flasher" >"$work/third.log" 2>&1
  expect_eq "second controller: exit status" 1 "$?"
  expect_eq "second controller: its words" \
    "controller: another controller uses the database $work/bench.sqlite3 (it holds $work/bench.sqlite3.lock): not starting" \
    "$(cat "$work/third.log")"
  expect_eq "second controller: the job still runs" running "$(sql "SELECT result FROM jobs WHERE id = '$cut'")"

  # A page follows the live feed: the controller closes it and does not wait for it.
  /usr/bin/python3 "$ORVEK_SOURCE_DIR/tests/e2e/bench_intruder.py" feed "$url" "$work/feed.stop" "$work/feed.out" &
  local page=$! started
  for _ in $(seq 100); do [[ -s $work/feed.out ]] && break; sleep 0.1; done
  [[ -s $work/feed.out ]] || fail "the page got no snapshot"
  started=$(date +%s%N)
  kill -TERM "$controller"
  wait "$controller"
  expect_eq "SIGTERM: exit status" 0 "$?"
  (($(date +%s%N) - started < 5000000000)) || fail "SIGTERM with a page open took $((($(date +%s%N) - started) / 1000000)) ms"
  wait "$page"
  expect_eq "SIGTERM: the page's feed was closed" 0 "$?"
  expect_eq "SIGTERM: no flasher left" 0 "$(flashers_of 1-3)"
  expect_eq "SIGTERM: job interrupted" "interrupted|the controller stopped while this job ran" \
    "$(sql "SELECT result, error_text FROM jobs WHERE id = '$cut'")"
}

on_bench_bus restart restart_story flashers_of wait_no_flasher slow_phone refused
finish
