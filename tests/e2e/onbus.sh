# Helpers for the transport's end-to-end scripts (sourced): run the usbprobe test driver on
# a fresh virtual USB bus and compare what it printed and what the devices logged.
set -uo pipefail
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/checks.sh"
: "${ORVEK_BUILD_DIR:?}" "${ORVEK_SOURCE_DIR:?}"
probe=$ORVEK_BUILD_DIR/tests/usbprobe
with_vusb=$ORVEK_SOURCE_DIR/tools/vusb/with-vusb
export ORVEK_BUILD_DIR
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
state=$work/state

# scenario NAME: reads a scenario from standard input into $work/NAME.json
scenario() { cat > "$work/$1.json"; }

# on_bus NAME COMMAND...: runs COMMAND on a fresh bus made from scenario NAME; the devices'
# logs stay in $state/<device>/commands.log afterwards.
on_bus() {
  local name=$1; shift
  rm -rf "$state"
  "$with_vusb" "$work/$name.json" --state "$state" -- "$@"
}

# probe_on NAME STEP...: usbprobe's output on a fresh bus made from scenario NAME
probe_on() {
  local name=$1; shift
  on_bus "$name" "$probe" "$@" 2>&1
}

# log_of DEVICE [events|commands]: the device's log from the last bus, bus events (@...) or
# commands only
log_of() {
  case ${2:-all} in
    events) grep '^@' "$state/$1/commands.log" || true ;;
    commands) grep -v '^@' "$state/$1/commands.log" || true ;;
    *) cat "$state/$1/commands.log" ;;
  esac
}

