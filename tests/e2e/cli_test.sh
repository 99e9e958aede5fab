#!/usr/bin/env bash
# The command line through the real executable: help, refusals, port text and mode order.
set -uo pipefail
flasher=${ORVEK_FLASHER:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/checks.sh"
stand_in_adb "$work"  # "--force" stops the adb server first: never the machine's own

# run ARGS...: runs the flasher, leaving $status, $work/out and $work/err.
run() {
  "$flasher" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

expect_status() { [[ $status -eq $1 ]] || fail "$2: exit status $status, expected $1"; }
expect_empty() { [[ ! -s "$work/$1" ]] || fail "$2: std$1 not empty: $(head -c 300 "$work/$1")"; }
expect_contains() { grep -qF -- "$2" "$work/$1" || fail "$3: std$1 lacks [$2]: $(head -c 600 "$work/$1")"; }
expect_lacks() { ! grep -qF -- "$2" "$work/$1" || fail "$3: std$1 holds [$2]"; }

# --- help lists the options, in order, with their texts
for help in -h --help; do
  run $help
  expect_status 0 "$help"
  expect_empty err "$help"
  expect_contains out "Orvek Flasher Server Process ." "$help"
done
options=$(grep -oE '^  (-[a-z_-]+)' "$work/out" | tr -d ' ' | tr '\n' ' ')
expected="-h --simulate --debug --list -path -port -address -id -config -part --dump --reboot --force --disable_gzip -gzip_level -cmd -gzip_cache_dir --check --console --version "
[[ "$options" == "$expected" ]] || fail "help option order: [$options]"
while IFS= read -r text; do
  expect_contains out "$text" "help text"
done <<'TEXTS'
simulated brushing machin 
set debug mode 
show all can use fastboot device 
set flash dir  path, default: None
set fastboot port path, default: None
set fastboot feedback address, default: None
set flash job id, default: None
set flash file config, default: None
set flash partition config, default: None
dump flash file
reboot after flash over
set force flash mode
disable gzip compress
set gzip level, default: None
fastboot cmd action, default: None
set gzip chunk cache dir, default: None
TEXTS
expect_lacks out "%(default)s" "help placeholder"

# --- refused command lines: exit 2, usage and reason on stderr, nothing on stdout
while IFS='|' read -r name args reason; do
  # shellcheck disable=SC2086
  run $args
  expect_status 2 "$name"
  expect_empty out "$name"
  expect_contains err "usage: orvek-flasher [-h]" "$name"
  expect_contains err "orvek-flasher: error: $reason" "$name"
done <<'CASES'
unknown option|--simulate --bogus|unrecognized arguments: --bogus
stray value|-path /tmp extra|unrecognized arguments: extra
missing value|-port|argument -port: expected one argument
value is an option|-id --list|argument -id: expected one argument
gzip level not a number|-gzip_level fast -port 1-2|argument -gzip_level: invalid int value: 'fast'
gzip level not whole|--list -gzip_level 2.5|argument -gzip_level: invalid int value: '2.5'
gzip level too high|-gzip_level 99 -port 1-2 -path /tmp|argument -gzip_level: '99' is not a gzip level (-1 to 9)
gzip level too low|-gzip_level -2 -port 1-2 -path /tmp|argument -gzip_level: '-2' is not a gzip level (-1 to 9)
console and a feedback server|--console -address 127.0.0.1:5000 -port 1-2|argument --console: not allowed with argument -address
CASES

# --- a bad port text: the banner, then a reason on stderr and exit 2
for port in abc 1--2 "" "my phone" 1-2-; do
  run --simulate -path "$work" -port "$port" -id job
  expect_status 2 "port [$port]"
  expect_contains err "the port '$port' is not a USB port path" "port [$port]"
  [[ $(head -n 1 "$work/out") == "模拟刷机模式" ]] || fail "port [$port]: simulation line first"
  expect_contains out " ###" "port [$port] banner"
  [[ $(tail -c 2 "$work/out" | od -An -c | tr -d ' ') == '\n\n' ]] || fail "port [$port]: banner ends with an empty line"
done

# --- "-cmd" given: no banner, also when the port is then refused
for cmd in "getvar product" ""; do
  run -cmd "$cmd" -port nope
  expect_status 2 "cmd [$cmd]"
  expect_empty out "cmd [$cmd]"
  expect_contains err "the port 'nope' is not a USB port path" "cmd [$cmd]"
done

# --- "--list" with anything else only lists: no simulation line, no banner, no port check
run --list --simulate -port nope -cmd x
expect_lacks out "模拟刷机模式" "list"
expect_lacks out " ###" "list"
expect_lacks err "is not a USB port path" "list"
[[ $status -ne 2 ]] || fail "list: refused"

# --- "--force" with a port runs before the settings: no simulation line, port text as given
run --force -port nope --simulate
expect_lacks out "模拟刷机模式" "force"
expect_lacks err "is not a USB port path" "force"
expect_eq "force: adb ran as the stand-in" "kill-server" "$(cat "$work/adb-calls" 2>/dev/null)"

# --- with --simulate, --dump and -path the simulation line comes first, alone on its line
run --simulate --dump -path "$work"
[[ $(head -n 1 "$work/out") == "模拟刷机模式" ]] || fail "dump: simulation line first"
expect_lacks out " ###" "dump shows no banner"
[[ $status -ne 2 ]] || fail "dump: refused"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all command-line checks passed"
