#!/usr/bin/env bash
# The bench controller on a bus where four phones are plugged one after another: each gets one
# job as it appears; three are flashed (their partitions hold the images byte for byte), the
# fourth refuses a flash and shows failed with its code, in the API and in the database. One
# job reports through console lines alone (its feedback address leads nowhere) and loses
# nothing. A phone flashed already gets no new job while it stays, and one as soon as it was
# unplugged and plugged again.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

make_package
make_package_without_continue  # the phones stay on the bus after their job
scenario bench '{"devices": []}'

# The flasher, except that the job at port 1-4 is given a feedback address where nothing
# listens: it reports through console lines on its standard output alone.
mkdir -p "$work/bin"
cat >"$work/bin/flasher" <<SH
#!/usr/bin/env bash
args=("\$@")
if [[ " \$* " == *" -port 1-4 "* ]]; then
  for i in "\${!args[@]}"; do [[ \${args[i]} == -address ]] && args[i+1]=127.0.0.1:1; done
fi
exec "$flasher" "\${args[@]}"
SH
chmod +x "$work/bin/flasher"

# The info texts of a successful job of this package, in order.
expected_infos() {
  main_reports | sed -n 's/^info|//p' | grep -vx 'run fastboot continue'
  echo '---》Successful flashing!'
}

# infos_of JOB-ID: the info texts of the job's log in the API, one a line
infos_of() {
  api "api/jobs/$1" | /usr/bin/python3 -c 'import json, sys
for line in json.load(sys.stdin)["log"]:
    if line["kind"] == "info":
        print(line["text"])'
}

# job_of PORT: the id of the newest job at PORT
job_of() { sql "SELECT id FROM jobs WHERE port = '$1' ORDER BY seq DESC LIMIT 1"; }

bench_story() {
  flasher=$work/bin/flasher
  start_controller first || return
  expect_eq "empty bus: no tiles" "[]" "$(api api/ports)"

  local fault='"faults": [{"type": "fail", "command": "flash:system", "message": "flash write failure"}]'
  local n
  for n in 1 2 3 4; do
    if ((n == 3)); then extra=", $fault"; else extra=""; fi
    $VUSBCTL add "$(bench_phone "phone$n" "1-$n" "SER$n" "$extra")" >/dev/null
    sleep 0.7
  done
  wait_api "four jobs end" api/jobs 'len(d) == 4 and all(j["result"] != "running" for j in d)' 120 || return

  expect_eq "jobs, newest first" "1-4|SER4|success|
1-3|SER3|failed|20007
1-2|SER2|success|
1-1|SER1|success|" \
    "$(fields api/jobs port serial result error_code)"
  expect_eq "filter failed" "1-3" "$(fields 'api/jobs?result=failed' port | xargs)"
  expect_eq "filter success" "1-4 1-2 1-1" "$(fields 'api/jobs?result=success' port | xargs)"
  expect_eq "unknown result filter" 400 "$("${bench_api[@]}" status "${url}api/jobs?result=maybe")"
  expect_eq "a limit in other digits" 400 "$("${bench_api[@]}" status "${url}api/jobs?limit=%C2%B2")"
  expect_eq "unknown job" 404 "$("${bench_api[@]}" status "${url}api/jobs/nothing")"

  local id
  for n in 1 2 4; do
    id=$(job_of "1-$n")
    expect_eq "phone$n: the info texts, whole and in order" "$(expected_infos)" "$(infos_of "$id")"
    holds_image "phone$n" "phone$n" boot "$pkg/img/boot.img"
    holds_image "phone$n" "phone$n" system "$pkg/img/system.img"
  done
  expect_eq "phone4: its result came from the console lines" "success (by console)" \
    "$(sql "SELECT text FROM log_lines JOIN jobs ON seq = job_seq WHERE port = '1-4' AND kind = 'result'")"

  id=$(job_of 1-3)
  expect_eq "phone3: failure in the API" "failed|20007|1|【Code】 20007
【Reason】Fastboot execution failed
【Detail】Fastboot Exception flash write failure" "$(fields "api/jobs/$id" result error_code exit_status error_text)"
  expect_eq "phone3: failure in the database" "failed|20007|1|$pkg|1.0" \
    "$(sql "SELECT result, error_code, exit_status, package, recipe_version FROM jobs WHERE id = '$id'")"
  expect_eq "phone3: its log ends with the failure" "info Flashing failed!
error '\\n【Code】 20007\\n【Reason】Fastboot execution failed\\n【Detail】Fastboot Exception flash write failure'
result fail (by socket.io)" "$(api "api/jobs/$id" | /usr/bin/python3 -c 'import json, sys
lines = [l for l in json.load(sys.stdin)["log"] if l["kind"] in ("info", "error", "result")]
for l in lines[-3:]:
    print(l["kind"], repr(l["text"]) if "\n" in l["text"] else l["text"])')"
  expect_eq "tiles" "1-1 success 100 SER1
1-2 success 100 SER2
1-3 failed 99 SER3
1-4 success 100 SER4" "$(api api/ports | /usr/bin/python3 -c 'import json, sys
for p in json.load(sys.stdin):
    print(p["port"], p["state"], p["job"]["progress"], p["serial"])')"

  # Three listings later nobody got a second job, the failed phone neither.
  sleep 3.5
  expect_eq "no second job while the phones stay" 4 "$(sql 'SELECT COUNT(*) FROM jobs')"

  # phone1 leaves; its partitions are wiped meanwhile, so that only a new job can fill them.
  $VUSBCTL unplug phone1 >/dev/null
  wait_api "phone1 leaves" api/ports '[p["present"] for p in d if p["port"] == "1-1"] == [False]' 10
  truncate -s 0 "$state/phone1/partitions/boot.img" "$state/phone1/partitions/system.img"
  truncate -s 8M "$state/phone1/partitions/boot.img" "$state/phone1/partitions/system.img"
  sleep 2.5
  expect_eq "no job while phone1 is away" 4 "$(sql 'SELECT COUNT(*) FROM jobs')"
  $VUSBCTL plug phone1 >/dev/null
  wait_api "phone1 flashed again" "api/jobs?result=success" 'len(d) == 4' 60
  expect_eq "phone1's second job" "1-1|SER1|success" "$(sql "SELECT port, serial, result FROM jobs ORDER BY seq DESC LIMIT 1")"
  holds_image "phone1 again" phone1 boot "$pkg/img/boot.img"
  holds_image "phone1 again" phone1 system "$pkg/img/system.img"
  expect_eq "five jobs in all" 5 "$(sql 'SELECT COUNT(*) FROM jobs')"
}

on_bench_bus bench bench_story expected_infos main_reports infos_of job_of
finish
