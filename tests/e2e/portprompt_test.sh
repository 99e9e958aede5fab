#!/usr/bin/env bash
# The port prompt through a pseudo-terminal, as a person at a terminal meets it when no
# "-port" is given: the sorted, numbered list on standard error, wrong indexes, typed texts,
# an empty line and the end of input.
source "$(dirname "$0")/lab.sh"
dialogue=${ORVEK_SOURCE_DIR}/tests/e2e/pty_dialogue.py
QUESTION="--- Enter port index or full name: "

# talk SCENARIO LINE...: types the lines at the prompts of a job without -port on the bus;
# leaves $status and the terminal's text in $work/shown.
talk() {
  local name=$1
  shift
  rm -rf "$work/$name-state"
  "$with_vusb" "$work/$name.json" --state "$work/$name-state" -- \
    python3 "$dialogue" "$QUESTION" "$@" -- "$flasher" -path "$work/no-such-dir" -id prompt >"$work/shown" 2>"$work/err"
  status=$?
}

# The list as shown: from the heading to the first question.
menu() { sed -n '/^--- Available ports:$/,/^--- Enter/p' "$work/shown" | sed '$d'; }

scenario ports '{"devices": [
  {"name": "two", "port": "1-2", "serial": "TWO", "vendor_id": "0x18d1", "product_id": "0xd00d"},
  {"name": "ten", "port": "1-10", "serial": "TEN", "vendor_id": "0x0bb4", "product_id": "0x0c01"},
  {"name": "adb", "port": "1-3", "serial": "ADB", "mode": "adb"},
  {"name": "hidden", "port": "1-4", "serial": "H", "serial_readable": false}]}'
expected_menu="--- Available ports:
---  1: 1-10                 'fastboot VID:PID=0xbb4:0xc01 SER=TEN'
---  2: 1-2                  'fastboot VID:PID=0x18d1:0xd00d SER=TWO'"

# Out-of-range indexes, then a good one: each wrong one gets the message and a new question.
talk ports 3 0 -1 2
expect_eq "menu: order, numbers, columns" "$expected_menu" "$(menu)"
expect_eq "wrong indexes" 3 "$(grep -c -- '--- Invalid index!' "$work/shown")"
expect_eq "questions" 4 "$(grep -o -- "$QUESTION" "$work/shown" | wc -l)"
grep -q "is not a USB port path" "$work/shown" && fail "index 2: port refused"
[[ $status -ne 2 ]] || fail "index 2: exit status $status"
# The banner (standard output) comes before the list.
grep -q '^--- Available ports:$' "$work/shown" || fail "no list"
[[ $(grep -n '###\|Available ports' "$work/shown" | head -1) != *Available* ]] || fail "banner after list"

# A typed text goes to the job unchanged, even when no device sits there; shown through the
# job's refusal of a text that is no port path.
talk ports "7-x"
expect_eq "typed text: refusal" 1 "$(grep -c "the port '7-x' is not a USB port path" "$work/shown")"
expect_eq "typed text: status" 2 "$status"
expect_eq "typed text: no invalid index" 0 "$(grep -c -- '--- Invalid index!' "$work/shown")"

# An empty line gives the empty text, which the job refuses as a port.
talk ports ""
expect_eq "empty line: refusal" 1 "$(grep -c "the port '' is not a USB port path" "$work/shown")"
expect_eq "empty line: status" 2 "$status"

# End of input while waiting: a clear message and a non-zero status, after a wrong index too.
talk ports 9 @EOF
expect_eq "end of input: message" 1 "$(grep -c -- '--- No port chosen: standard input ended' "$work/shown")"
expect_eq "end of input: status" 1 "$status"

# Standard input closed from the start (no terminal at all): the same.
on_bus ports "$flasher" -path "$work/no-such-dir"
expect_eq "closed input: status" 1 "$status"
expect_eq "closed input: message" 1 "$(grep -c -- '--- No port chosen' "$work/err")"
expect_eq "closed input: list on stderr" 1 "$(grep -c -- '---  2: 1-2 ' "$work/err")"
grep -q -- '--- ' "$work/out" && fail "closed input: prompt text on stdout"

# Ten ports: two-column numbers, and 1-10 sorts before 1-2 .. 1-9.
devices=""
for port in 2 3 4 5 6 7 8 9 10 11; do
  devices+="${devices:+, }{\"name\": \"p$port\", \"port\": \"1-$port\", \"serial\": \"S$port\"}"
done
scenario ten "{\"devices\": [$devices]}"
talk ten 10
expect_eq "ten: order" "1-10 1-11 1-2 1-3 1-4 1-5 1-6 1-7 1-8 1-9" \
  "$(menu | sed -n 's/^--- *[0-9]*: \([^ ]*\) .*/\1/p' | tr '\n' ' ' | sed 's/ $//')"
expect_eq "ten: last line" "--- 10: 1-9                  'fastboot VID:PID=0x18d1:0x4ee0 SER=S9'" "$(menu | tail -1)"

finish
