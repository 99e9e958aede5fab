#!/usr/bin/env bash
# The bench screen with 64 ports, in Debian's Chromium at 1920×1080: 63 phones flashed at
# once (three of them refused by the phone) and one whose serial cannot be read. Checked
# against the database and the phones' partitions: every tile is on the screen, compact, with
# its port, state, percent and serial whole; the counters (flashing, waiting, the last hour's
# successes, failures, yield, phones per hour); the package's name, recipe version and the
# digest of its files (as sha256sum makes it); the history searched by serial, filtered by
# port, by result and by time; the CSV export (its cells as the database holds them, with no
# cell a spreadsheet would run); the job pages (facts and whole log, device texts as text).
# Screenshot: test-output/controller_screen/screen.png in the build directory.
# ctest-label: controller
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh"

page_output controller_screen

pkg=$work/phone-v7
small_package "$pkg" 7.1
scenario screen '{"devices": []}'

# screen_phones: one line per port: PORT SERIAL KIND (ok, fails, unreadable); eight ports on
# each of eight buses. Serials a device could send to hurt the page or a spreadsheet.
screen_phones() {
  local bus port serial kind
  for bus in 1 2 3 4 5 6 7 8; do
    for port in 1 2 3 4 5 6 7 8; do
      serial=$(printf 'ORV%02d%02dQ7K2M9X4' "$bus" "$port") kind=ok
      case $bus-$port in
        1-1) serial='<svg onload=pwned=1>' ;;
        1-2) serial='=HYPERLINK("x")' ;;
        1-3) serial="+1+cmd|' /c calc'!A" ;;
        1-4) serial='@SUM(A1)' ;;
        1-5) serial=' -1+1' ;;
        3-3 | 5-8) kind=fails ;;
        2-7) serial='<b>FAILS</b>' kind=fails ;;
        8-8) kind=unreadable ;;
      esac
      printf '%s\t%s\t%s\n' "$bus-$port" "$serial" "$kind"
    done
  done
}

screen_story() {
  local port serial kind json
  start_controller screen || return
  while IFS=$'\t' read -r port serial kind; do
    json=$(/usr/bin/python3 -c 'import json, sys
port, serial, kind = sys.argv[1:]
device = {"name": "p" + port, "port": port, "serial": serial, "partitions": {"boot": "1M"}}
if kind == "fails":
    device["faults"] = [{"type": "fail", "command": "flash:boot",
                         "message": "<script>window.pwned=2</script>=1+2 write refused"}]
print(json.dumps(device))' "$port" "$serial" "$kind")
    $VUSBCTL add "$json" >/dev/null
  done < <(screen_phones | grep -v unreadable)
  wait_api "63 jobs end" api/jobs 'len(d) == 63 and all(j["result"] != "running" for j in d)' 240 || return
  # Plugged once the others are done: a phone whose serial cannot be read, plugged while jobs
  # look for their own phone on the bus, makes them fail (they cannot tell it from theirs).
  while IFS=$'\t' read -r port serial kind; do
    $VUSBCTL add "{\"name\": \"p$port\", \"port\": \"$port\", \"serial\": \"$serial\", \"serial_readable\": false}" >/dev/null
  done < <(screen_phones | grep unreadable)
  wait_api "the unreadable phone waits" api/ports 'any(p["port"] == "8-8" and p["present"] and p["note"] for p in d)' 30 || return

  # The right bytes on every phone that succeeded, none on the others.
  while IFS='|' read -r port result; do
    if [[ $result == success ]]; then
      cmp -s -n 65536 "$pkg/img/boot.img" "$state/p$port/partitions/boot.img" || fail "p$port: boot does not hold the image"
    elif cmp -s -n 65536 "$pkg/img/boot.img" "$state/p$port/partitions/boot.img"; then
      fail "p$port: $result, yet boot holds the image"
    fi
  done < <(sql "SELECT port, result FROM jobs")

  local ids expected_digest
  ids=$(sql "SELECT id FROM jobs WHERE port IN ('1-1', '2-7') ORDER BY port" | paste -sd,)
  expected_digest=$(cd "$pkg" && find . \( -type f -o -xtype f \) -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
  env -u LD_LIBRARY_PATH node "$ORVEK_SOURCE_DIR/tests/controller-page/screen.js" "$url" 64 63 "$output" \
    "{\"serial\": [\"Q7K2M9\", \"q7k2m9x4\", \"0304Q7\", \"<svg\", \"=HYPER\", \"nothing-like-it\"], \"port\": [\"3-3\", \"1-2\", \"8-8\"],
      \"job\": [\"${ids//,/\", \"}\"]}" >"$output/screen.json" 2>"$work/screen.err" ||
    { fail "the screen watcher failed: $(cat "$work/screen.err")"; return; }
  /usr/bin/python3 - "$output/screen.json" "$work/bench.sqlite3" "$expected_digest" "$pkg" <<'PY' ||
import csv, io, json, sqlite3, sys
seen = json.load(open(sys.argv[1], encoding="utf-8"))
db = sqlite3.connect(f"file:{sys.argv[2]}?mode=ro", uri=True)
digest, package = sys.argv[3], sys.argv[4]
problems = []
def check(what, ok):
    if not ok:
        problems.append(what)
columns = ("id", "port", "serial", "package", "recipe_version", "started_at", "ended_at", "result", "progress",
           "exit_status", "error_code", "error_text")
jobs = [dict(zip(columns, row)) for row in db.execute(f"SELECT {', '.join(columns)} FROM jobs ORDER BY seq DESC")]
by_port = {job["port"]: job for job in jobs}
check(f"63 jobs, one a port ({len(jobs)}, {len(by_port)})", len(jobs) == 63 and len(by_port) == 63)
failed_ports = sorted(p for p, j in by_port.items() if j["result"] == "failed")
check(f"the three refused phones failed, the others succeeded ({failed_ports}: "
      f"{sorted(set(by_port[p]['error_text'] for p in failed_ports))})",
      failed_ports == ["2-7", "3-3", "5-8"] and sum(j["result"] == "success" for j in jobs) == 60)

# The screen: 64 compact tiles, all on it, nothing cut, readable.
check(f"1920×1080 ({seen['viewport']})", seen["viewport"] == {"width": 1920, "height": 1080})
check("the compact view", seen["compact"])
tiles = {t["port"]: t for t in seen["tiles"]}
check(f"64 tiles ({len(tiles)})", len(tiles) == 64)
check(f"every tile on the screen (not: {seen['outside']})", not seen["outside"])
for port, tile in sorted(tiles.items()):
    job = by_port.get(port)
    want = (job["result"], job["serial"], job["progress"]) if job else ("waiting", "", 0)
    check(f"{port}: tile {tile['state']} {tile['serial']!r} {tile['progress']} shows {want}",
          (tile["state"], tile["serial"], tile["progress"]) == want and tile["percent"] == f"{want[2]}%")
    check(f"{port}: its port opens the job's page ({tile['link']})",
          tile["link"] == (f"/jobs/{job['id']}" if job else None))
    check(f"{port}: texts cut short: {tile['cut']}", not tile["cut"])
    check(f"{port}: texts without their whole in the tooltip: {tile['whole']}", not tile["whole"])
    check(f"{port}: text of at least 12 px ({tile['fontPx']})", tile["fontPx"] >= 12)
    check(f"{port}: a failed tile shows its code ({tile['code']!r})",
          tile["code"] == (f"Code {job['error_code']}" if job and job["result"] == "failed" else ""))
check(f"tiles of at least 200×90 px ({min(t['box']['w'] for t in tiles.values())}×"
      f"{min(t['box']['h'] for t in tiles.values())})",
      all(t["box"]["w"] >= 200 and t["box"]["h"] >= 90 for t in tiles.values()))

# The counters and the package.
want = {"flashing": "0", "waiting": "1", "succeeded": "60", "failed": "3", "yield": "95.2 %", "phones_per_hour": "60"}
check(f"counters {seen['counters']} are {want}", seen["counters"] == want)
check(f"package {seen['package']}", seen["package"] == {"name": "phone-v7", "recipe": "7.1",
      "digestShown": f"sha256 {digest[:16]}", "digest": digest})

# Search by serial (a part of it), filters by port, by result and port, by time.
def ports(rows):
    return sorted(row[1] for row in rows)
def serial_ports(part):
    return sorted(p for p, j in by_port.items() if part.upper() in j["serial"].upper())
for part, rows in seen["searches"]["serial"].items():
    check(f"serial search {part!r}: {ports(rows)}", ports(rows) == serial_ports(part))
check("a serial search that finds one", len(seen["searches"]["serial"]["0304Q7"]) == 1)
check("a search in small letters finds the serials in capitals", len(seen["searches"]["serial"]["q7k2m9x4"]) == 57)
for port, rows in seen["searches"]["port"].items():
    check(f"port filter {port}: {ports(rows)}", ports(rows) == ([port] if port in by_port else []))
check(f"failed on 3-3: {seen['searches']['combined']}", ports(seen["searches"]["combined"]) == ["3-3"])
times = {name: len(rows) for name, rows in seen["times"].items()}
check(f"time filters {times}", times == {"past": 0, "around": 63, "future": 0})
row = next(r for r in seen["searches"]["serial"]["<svg"])
check(f"a history row as the database has it ({row})",
      row[1:5] == ["1-1", "<svg onload=pwned=1>", "success", ""] and row[6] == "7.1" and row[7] == by_port["1-1"]["id"])

# The export: every job, its cells as the database holds them, none a formula.
def parsed(text):
    check("the export starts with a byte order mark", text.startswith("\ufeff"))
    return list(csv.reader(io.StringIO(text.lstrip("\ufeff"), newline="")))
def cell(value):
    if value is None:
        return ""
    text = str(value)
    return "'" + text if isinstance(value, str) and text.lstrip(" ")[:1] in ("=", "+", "-", "@", "|", "%", "\t", "\r", "\n") else text
for name, wanted in (("all", jobs), ("port", [by_port["3-3"]])):
    export = seen["csv"][name]
    check(f"the export's file name {export['file']!r}", export["file"].startswith("bench-history-")
          and export["file"].endswith(".csv"))
    table = parsed(export["text"])
    check(f"export {name}: header {table[:1]}", table[:1] == [list(columns)])
    check(f"export {name}: the jobs as the database holds them",
          table[1:] == [[cell(job[c]) for c in columns] for job in wanted])
exported = {row[1]: row for row in parsed(seen["csv"]["all"]["text"])[1:]}
for port, shown in (("1-2", "'=HYPERLINK(\"x\")"), ("1-3", "'+1+cmd|' /c calc'!A"), ("1-4", "'@SUM(A1)"),
                    ("1-5", "' -1+1"), ("1-1", "<svg onload=pwned=1>")):
    check(f"{port}: serial exported as {exported.get(port, [None] * 3)[2]!r}, not {shown!r}",
          exported.get(port, [None] * 3)[2] == shown)
check("no exported cell starts a formula", not any(c.lstrip(" ")[:1] in ("=", "+", "@") for r in exported.values() for c in r))

# The job pages: facts and the whole log as the database holds them.
for job_id, page in seen["jobs"].items():
    job = next(j for j in jobs if j["id"] == job_id)
    log = [[at.replace("T", " ").rstrip("Z"), kind, text] for at, kind, text in db.execute(
        "SELECT at, kind, text FROM log_lines WHERE job_seq = (SELECT seq FROM jobs WHERE id = ?) ORDER BY n",
        (job_id,))]
    facts = page["facts"]
    check(f"job page {job_id}: its path {page['path']}", page["path"] == f"/jobs/{job_id}")
    for field in ("result", "port", "serial", "exit_status", "error_code", "error_text", "package", "recipe_version"):
        want = "" if job[field] is None else str(job[field])
        check(f"job page {job_id}: {field} {facts[field]!r} is {want!r}", facts[field] == want)
    check(f"job page {job_id}: times {facts['started_at']} {facts['ended_at']}",
          facts["started_at"] == job["started_at"].replace("T", " ").rstrip("Z")
          and facts["ended_at"] == job["ended_at"].replace("T", " ").rstrip("Z"))
    check(f"job page {job_id}: the whole log ({len(page['log'])} of {len(log)} lines)", page["log"] == log and len(log) > 3)
    check(f"job page {job_id}: nothing injected", page["injected"] == 0 and page["pwned"] is None)
failed_page = seen["jobs"][by_port["2-7"]["id"]]
check(f"the failed job's page shows the hostile text as text ({failed_page['facts']['error_text']!r})",
      "<script>window.pwned=2</script>=1+2 write refused" in failed_page["facts"]["error_text"]
      and failed_page["facts"]["serial"] == "<b>FAILS</b>")
check(f"no such job ({seen['missing']})", seen["missing"] == {"result": "missing", "text": "No such job in the history."})
check(f"nothing injected on the screen ({seen['injected']})", seen["injected"] == {"elements": 0, "pwned": None})
check(f"no script errors ({seen['pageErrors']})", not seen["pageErrors"])
for problem in problems:
    print("FAIL: screen: " + problem)
sys.exit(1 if problems else 0)
PY
    fail "the screen: see above"
  [[ $(head -c 8 "$output/screen.png" 2>/dev/null | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] ||
    fail "no screenshot $output/screen.png"
  echo "screenshot: $output/screen.png"
}

export output
on_bench_bus screen screen_story screen_phones
finish
