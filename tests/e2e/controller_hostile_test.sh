#!/usr/bin/env bash
# The bench controller against clients that mean harm, while three phones are flashed:
# - a client on the first job's own connection (it knows the id the flasher was given) sends
#   the values that once stopped the history (progress 10**30, a lone surrogate), eight lines
#   of 900 kB, 99 progress events and a fuzzed stream, then leaves the job to its flasher;
# - an outsider follows /api/live and forges a failure (code 20099, "FORGED reason") for every
#   job id it sees there, all along.
# Every job is recorded as it went (success, exit 0, no code), every phone holds the images byte
# for byte, the refusals are in the first job's log once each, the tiles and the API answer,
# nothing sent to the pages is large, the flasher's id is nowhere in the API. Then: requests
# from a page of another origin, or through another host name, are refused (the API and the
# live feed), a stop must be JSON, and the controller stops at once on SIGTERM. A page in
# Chromium follows it all and ends showing what happened.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/jobpkg.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

page_output controller_hostile
make_package
make_package_without_continue
scenario hostile '{"devices": []}'
intruder=("/usr/bin/python3" "$ORVEK_SOURCE_DIR/tests/e2e/bench_intruder.py")

# The flasher, except that before the job at 1-1 starts, the hostile client speaks with its id.
mkdir -p "$work/bin"
cat >"$work/bin/flasher" <<SH
#!/usr/bin/env bash
if [[ " \$* " == *" -port 1-1 "* ]]; then
  args=("\$@")
  for i in "\${!args[@]}"; do
    [[ \${args[i]} == -id ]] && id=\${args[i+1]}
    [[ \${args[i]} == -address ]] && address=\${args[i+1]}
  done
  echo "\$id" >"$work/secret"
  ${intruder[*]} hostile "\$address" "\$id" 7 >"$work/hostile.out" 2>&1 || echo "hostile client: \$?" >>"$work/hostile.out"
fi
exec "$flasher" "\$@"
SH
chmod +x "$work/bin/flasher"

hostile_story() {
  local intruder=("/usr/bin/python3" "$ORVEK_SOURCE_DIR/tests/e2e/bench_intruder.py")
  flasher=$work/bin/flasher
  start_controller hostile || return
  local watcher
  watch_page 3 120 || return
  "${intruder[@]}" outsider "$url" "$work/outsider.stop" "$work/outsider.json" 2>"$work/outsider.err" &
  local outsider=$! n
  sleep 1
  for n in 1 2 3; do
    $VUSBCTL add "$(bench_phone "phone$n" "1-$n" "SER$n" ', "rate": 20000000')" >/dev/null
    wait_api "phone$n's job starts" api/jobs "len(d) == $n" 30
  done
  wait_api "three jobs end" api/jobs 'len(d) == 3 and all(j["result"] != "running" for j in d)' 120
  touch "$work/outsider.stop"
  wait "$outsider" || fail "the outsider failed: $(cat "$work/outsider.err")"
  wait "$watcher" || fail "the page watcher failed: $(cat "$work/watch.err")"
  /usr/bin/python3 - "$output/seen.json" <<'PY' ||
import json, sys
seen = json.load(open(sys.argv[1], encoding="utf-8"))
problems = []
for port in ("1-1", "1-2", "1-3"):
    final = seen["tiles"][port]["final"]
    if (final["state"], final["progress"]) != ("success", 100):
        problems.append(f"{port} ends as {final}")
if sorted(row[0] + " " + row[2] for row in seen["history"]["all"]) != ["1-1 success", "1-2 success", "1-3 success"]:
    problems.append(f"the history shows {seen['history']['all']}")
if seen["pageErrors"]:
    problems.append(f"script errors {seen['pageErrors']}")
for problem in problems:
    print("FAIL: page: " + problem)
d = seen["delays"]
print(f"page: {seen['messages']} live messages; event to screen: median {d['median']} ms, max {d['max']} ms")
sys.exit(1 if problems else 0)
PY
    fail "the page did not show what happened"
  expect_eq "the hostile client ran" "" "$(cat "$work/hostile.out")"

  expect_eq "every job as it went, in the database" "1-1|SER1|success|0|||100
1-2|SER2|success|0|||100
1-3|SER3|success|0|||100" \
    "$(sql "SELECT port, serial, result, exit_status, error_code, error_text, progress FROM jobs ORDER BY port")"
  expect_eq "and in the API" "1-3|success||
1-2|success||
1-1|success||" "$(fields api/jobs port result error_code error_text)"
  for n in 1 2 3; do
    holds_image "phone$n" "phone$n" boot "$pkg/img/boot.img"
    holds_image "phone$n" "phone$n" system "$pkg/img/system.img"
  done
  expect_eq "nothing forged was kept" 0 "$(sql "SELECT COUNT(*) FROM log_lines WHERE text LIKE '%FORGED%'")"
  local first
  first=$(sql "SELECT seq FROM jobs WHERE port = '1-1'")
  expect_eq "each refusal once in the first job's log" "1" \
    "$(sql "SELECT COUNT(*) FROM log_lines WHERE job_seq = $first AND text LIKE 'refused feedback_progress%'")"
  expect_eq "the surrogate replaced" "lone � surrogate" \
    "$(sql "SELECT text FROM log_lines WHERE job_seq = $first AND text LIKE 'lone%'")"
  # 64 Ki characters and " … (834464 characters cut)"
  expect_eq "the long lines cut" "8|$((65536 + 26))" \
    "$(sql "SELECT COUNT(*), MAX(LENGTH(text)) FROM log_lines WHERE job_seq = $first AND text LIKE 'yyyy%'")"
  expect_eq "the tiles answer" "1-1 success SER1
1-2 success SER2
1-3 success SER3" "$(api api/ports | /usr/bin/python3 -c 'import json, sys
for p in json.load(sys.stdin):
    print(p["port"], p["state"], p["serial"])')"

  api api/ports >"$work/ports.json"
  api "api/jobs/$(sql "SELECT id FROM jobs WHERE port = '1-1'")" >"$work/job1.json"
  /usr/bin/python3 - "$work/outsider.json" "$(cat "$work/secret")" "$work/ports.json" "$work/job1.json" <<'PY' ||
import json, sys
seen, secret = json.load(open(sys.argv[1])), sys.argv[2]
ports, job = open(sys.argv[3]).read(), open(sys.argv[4]).read()
problems = []
if len(seen["ids"]) != 3 or seen["forged"] < 3:
    problems.append(f"the outsider did not see and forge every job: {seen}")
if secret in seen["ids"] or secret in ports or secret in job:
    problems.append("the flasher's id is public")
# 8 lines of 900 kB once made every change 7 MB; a tile's lines are cut now.
if seen["largest"] > 32_000:
    problems.append(f"a message of {seen['largest']} bytes was sent to the pages")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
PY
    fail "the outsider's view: see above"

  # Pages of other origins, other host names.
  local host=${url#http://}
  host=${host%/}
  expect_eq "another origin: the API" "403" "$("${intruder[@]}" request GET "${url}api/jobs" Origin:http://evil.example | cut -c1-3)"
  expect_eq "another origin: the live feed" "403" "$("${intruder[@]}" live "${url}api/live" Origin:http://evil.example)"
  expect_eq "a name that points here: the API" "403" \
    "$("${intruder[@]}" request GET "${url}api/ports" "Host:rebind.example:${host##*:}" | cut -c1-3)"
  expect_eq "a name that points here: the feed" "403" \
    "$("${intruder[@]}" live "${url}api/live" "Host:rebind.example:${host##*:}")"
  expect_eq "the bench's own page: the API" "200" \
    "$("${intruder[@]}" request GET "${url}api/jobs" "Origin:http://$host" | cut -c1-3)"
  expect_eq "the bench's own page: the feed" "101 snapshot" "$("${intruder[@]}" live "${url}api/live" "Origin:http://$host")"
  local id
  id=$(sql "SELECT id FROM jobs WHERE port = '1-2'")
  expect_eq "a stop as a form" "415" \
    "$("${intruder[@]}" request POST "${url}api/jobs/$id/stop" Content-Type:application/x-www-form-urlencoded a=b | cut -c1-3)"
  expect_eq "a stop from another origin" "403" "$("${intruder[@]}" request POST "${url}api/jobs/$id/stop" \
    Content-Type:application/json Origin:http://evil.example '{}' | cut -c1-3)"
  expect_eq "a stop of a job that ended" "409" \
    "$("${intruder[@]}" request POST "${url}api/jobs/$id/stop" Content-Type:application/json '{}' | cut -c1-3)"
  expect_eq "a stop of no job" "404" \
    "$("${intruder[@]}" request POST "${url}api/jobs/nothing/stop" Content-Type:application/json '{}' | cut -c1-3)"

  # Packets of the feedback server's protocol that cannot be read: one line each, no trace.
  expect_eq "malformed packets sent" 8 "$("${intruder[@]}" malformed "$url")"
  grep -q "^controller: engineio: message async handler error: RecursionError" "$work/hostile.log" ||
    fail "no line for a malformed packet"

  local started=$SECONDS
  stop_controllers
  ((SECONDS - started < 10)) || fail "SIGTERM took $((SECONDS - started)) s"
  grep -q "Traceback\|could not be written" "$work/hostile.log" && fail "the controller's output: $(cat "$work/hostile.log")"

  # Listening on every address: the host's own addresses are the bench's, no other address.
  start_controller every --listen 0.0.0.0:0 || return
  local port=${url##*:} own
  port=${port%/}
  own=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1])
from orvek_bench.web import host_addresses
print(next((a for a in sorted(host_addresses()) if ":" not in a and not a.startswith("127.")), "127.0.0.1"))' \
    "$ORVEK_SOURCE_DIR/controller")
  expect_eq "every address: a page of another address" "403" \
    "$("${intruder[@]}" live "ws://127.0.0.1:$port/api/live" "Origin:http://203.0.113.7:$port")"
  expect_eq "every address: another address as the host" "403" \
    "$("${intruder[@]}" request GET "http://127.0.0.1:$port/api/ports" "Host:203.0.113.7:$port" | cut -c1-3)"
  expect_eq "every address: the page of the host's address $own" "101 snapshot" \
    "$("${intruder[@]}" live "ws://$own:$port/api/live" "Origin:http://$own:$port")"
  expect_eq "every address: the page of localhost" "101 snapshot" \
    "$("${intruder[@]}" live "ws://127.0.0.1:$port/api/live" "Origin:http://localhost:$port")"
  return 0
}

export output
on_bench_bus hostile hostile_story
finish
