# Helpers for the end-to-end scripts that run the flasher on the virtual USB lab (sourced).
set -uo pipefail
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/checks.sh"
flasher=${ORVEK_FLASHER:?}
export VUSB_BUILD_DIR=${ORVEK_BUILD_DIR:?}
with_vusb=${ORVEK_SOURCE_DIR:?}/tools/vusb/with-vusb
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-e2e-XXXXXX")
source "$ORVEK_SOURCE_DIR/tests/e2e/hints.sh"
trap 'rm -rf "$work"' EXIT

# scenario NAME JSON: writes the scenario file $work/NAME.json
scenario() { printf '%s\n' "$2" >"$work/$1.json"; }

# on_bus NAME COMMAND...: runs COMMAND on a fresh bus made from scenario NAME, with its
# state in $work/NAME-state; leaves $status, $work/out and $work/err.
on_bus() {
  local name=$1
  shift
  rm -rf "$work/$name-state"
  "$with_vusb" "$work/$name.json" --state "$work/$name-state" -- "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

