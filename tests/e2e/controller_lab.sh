# Helpers for the bench controller's tests (sourced after lab.sh): a test body that runs on
# one bus of the lab while the controller watches it, the controller started and stopped,
# its JSON API read and waited on.
bench_api=("/usr/bin/python3" "$ORVEK_SOURCE_DIR/tests/e2e/bench_api.py")

# on_bench_bus SCENARIO FUNCTION...: runs the first FUNCTION in a shell of its own on a fresh
# bus made from scenario SCENARIO (state in $state), with the others and these helpers
# defined; a failed check there counts here. Controllers it left running are stopped.
on_bench_bus() {
  local scen=$1
  shift
  rm -rf "$work/$scen-state"
  "$with_vusb" "$work/$scen.json" --state "$work/$scen-state" -- bash -c "
    source '$ORVEK_SOURCE_DIR/tests/e2e/checks.sh'
    source '$ORVEK_SOURCE_DIR/tests/e2e/controller_lab.sh'
    work='$work' pkg='$pkg' flasher='$flasher' state='$work/$scen-state'
    $(declare -f "$@")
    trap stop_controllers EXIT
    $1
    ((failures == 0))" </dev/null
  (($? == 0)) || failures=$((failures + 1))
}

controllers=()

# start_controller NAME [OPTION...]: the controller on the package $pkg, on a free port, with
# the database $work/bench.sqlite3 (kept across starts); its output goes to $work/NAME.log.
# Leaves $controller (its pid) and $url (the page, ending in "/").
start_controller() {
  local name=$1
  shift
  "$ORVEK_SOURCE_DIR/controller/run.sh" --package "$pkg" --listen 127.0.0.1:0 --db "$work/bench.sqlite3" \
    --flasher "$flasher" "$@" >"$work/$name.log" 2>&1 &
  controller=$!
  controllers+=("$controller")
  url=""
  for _ in $(seq 300); do
    url=$(sed -n 's/^controller: listening on \(.*\)$/\1/p' "$work/$name.log")
    [[ -n $url ]] && return 0
    kill -0 "$controller" 2>/dev/null || break
    sleep 0.1
  done
  fail "$name: the controller did not start"
  cat "$work/$name.log"
  return 1
}

# stop_controllers: SIGTERM to every controller still running, and wait for each.
stop_controllers() {
  local pid
  for pid in "${controllers[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  controllers=()
}

# api PATH: the answer of GET $url/PATH
api() { "${bench_api[@]}" get "${url}$1"; }

# fields PATH NAME...: the members NAME of each object of GET $url/PATH, "|"-joined, one a line
fields() { "${bench_api[@]}" fields "${url}$1" "${@:2}"; }

# wait_api WHAT PATH EXPR [SECONDS]: waits until the answer "d" of PATH satisfies the Python
# expression EXPR (default 60 s), else fails with WHAT.
wait_api() {
  "${bench_api[@]}" wait "${url}$2" "$3" "${4:-60}" >"$work/wait.out" || { fail "$1: $(cat "$work/wait.out")"; return 1; }
}

# sql QUERY: the rows of the history database, one a line
sql() { "${bench_api[@]}" sql "$work/bench.sqlite3" "$1"; }

# small_package DIR VERSION: a package of one flash step, a 64 KiB img/boot.img of random bytes
small_package() {
  mkdir -p "$1/img"
  head -c 65536 /dev/urandom >"$1/img/boot.img"
  printf '%s\n' "version: $2" 'support: [x]' 'actions:' \
    '  - flash: {partition: boot, file: img/boot.img, timeout: {seconds: 60}}' >"$1/fastboot.yaml"
}

# bench_phone NAME PORT SERIAL [EXTRA]: a device of the main package (jobpkg.sh); EXTRA is
# added to its JSON object
bench_phone() {
  printf '{"name": "%s", "port": "%s", "serial": "%s", "max_download_size": "4M", "vars": {"storage": "6"},
    "oem": {"device-info": {"info": ["Device unlocked: true"], "okay": "Device unlocked"}},
    "partitions": {"ptable": "1M", "boot": "8M", "system": "8M"}%s}' "$1" "$2" "$3" "${4:-}"
}

# holds_image WHAT DEVICE PARTITION IMAGE: the partition holds IMAGE followed by zeros only
holds_image() {
  local part=$state/$2/partitions/$3.img size
  size=$(stat -c %s "$4")
  cmp -s <(cat "$4"; head -c $(($(stat -c %s "$part") - size)) /dev/zero) "$part" ||
    fail "$1: $2's $3 does not hold $(basename "$4")"
}

# page_output NAME: $output, the browser tests' folder for what the page showed
# (test-output/NAME in the build directory), made empty; ends the test when the page driver is
# not installed.
page_output() {
  [[ -d $ORVEK_SOURCE_DIR/tests/controller-page/node_modules/playwright-core ]] ||
    { echo "run scripts/feedback-server-deps.sh first"; exit 1; }
  output=$ORVEK_BUILD_DIR/test-output/$1
  rm -rf "$output"
  mkdir -p "$output"
}

# watch_page TILES SECONDS: the controller's page at $url watched in Chromium until TILES tiles
# are final or SECONDS pass (what it saw in $output/seen.json); sets $watcher to its process.
# False, after a fail, when the page does not go live.
watch_page() {
  # The browser does not get the lab's libusb.
  env -u LD_LIBRARY_PATH node "$ORVEK_SOURCE_DIR/tests/controller-page/watch.js" "$url" "$1" "$output" "$2" \
    >"$output/seen.json" 2>"$work/watch.err" &
  watcher=$!
  for _ in $(seq 300); do grep -q '^page live$' "$work/watch.err" && return 0; sleep 0.1; done
  fail "the page did not go live: $(cat "$work/watch.err")"
  return 1
}
