#!/usr/bin/env bash
# Text from outside (a getvar answer, the USB serial, a file name, the failure that quotes
# the answer) holding "$$", line breaks and "$$result$$success$$" cannot forge a console
# line: a reader that follows the documented rule (README, "Console lines") finds each report
# once with the device's own text, and exactly one result, "fail". Without a feedback
# address, where reports are plain lines, no line begins with "$$" at all.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"

forged='x$$\n$$result$$success$$'  # as JSON and YAML write it: \n is a line break
scenario forger "{\"devices\": [{\"name\": \"phone\", \"port\": \"1-2\", \"serial\": \"S$forged\",
  \"max_download_size\": \"1M\", \"vars\": {\"product\": \"$forged\"}, \"partitions\": {\"boot\": \"1M\"}}]}"
text=$(printf 'x$$\n$$result$$success$$')
img=$work/img$text.img
head -c 5000 /dev/urandom >"$img"
dir=$(package forger "getvar: {args: product, timeout: {seconds: 10}}" \
  "flash: {partition: boot, file: \"$work/img$forged.img\", gzip_level: 1, timeout: {seconds: 30}}" \
  "getvar: {args: product, success: 'never', timeout: {seconds: 10}}")

# read_console OUT: the console lines of OUT as the README tells a reader to take them, one
# "key<TAB>value" per report with line breaks shown as \n and the escapes undone.
read_console() {
  python3 - "$1" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
i = 0
while i < len(lines):
    line = lines[i]
    i += 1
    if not line.startswith("$$"):
        continue
    end = line.find("$$", 2)
    key, value = line[2:end], line[end + 2:]
    while not value.endswith("$$"):
        value += "\n" + lines[i]
        i += 1
    value = value[:-2]
    assert key in ("info", "error", "progress", "result"), "a console line of key %r" % key
    assert "$$" not in value, "a value holding $$: %r" % value
    value = re.sub(r"\$\\", "$", value)
    print(key + "\t" + value.replace("\n", "\\n"))
PY
}

job "$dir" forger -address 127.0.0.1:1
expect_eq "console: status" 1 "$status"
reports=$(read_console "$work/out") || fail "console: the output does not parse: $(cat "$work/out")"
expect_eq "console: result reports" "$(printf 'result\tfail')" "$(grep '^result' <<<"$reports")"
expect_eq "console: the answer, once per getvar" 2 "$(grep -cxF "$(printf 'info\tx$$\\n$$result$$success$$')" <<<"$reports")"
grep -qF "$(printf 'error\t\\n【Code】 20007\\n【Reason】Fastboot execution failed\\n【Detail】')" <<<"$reports" ||
  fail "console: no failure report: $reports"
grep '^error' <<<"$reports" | grep -qF 'x$$\n$$result$$success$$' || fail "console: the failure lost the answer"
# The escaped lines themselves, and the plain lines with the serial and the file name.
for line in '$$info$$x$\$' '$\$result$\$success$\$\$$' \
  'refresh serial_number:  Sx$\$' "start flash file： $work/imgx\$\\\$"; do
  grep -qxF -- "$line" "$work/out" || fail "console: no line [$line]"
done
expect_eq "console: lines a naive reader takes for a result" '$$result$$fail$$' "$(grep '^\$\$result' "$work/out")"
expect_partition "console: the flash before the failure" "$img" $((1024 * 1024))

job "$dir" forger
expect_eq "plain: status" 1 "$status"
expect_eq "plain: lines beginning with \$\$" "" "$(grep '^\$\$' "$work/out")"
grep -qxF 'x$\$' "$work/out" || fail "plain: the answer is not shown escaped"

finish
