# Helpers for the lab's end-to-end test scripts (sourced).
set -euo pipefail
: "${VUSB_BUILD_DIR:?}" "${VUSB_SOURCE_DIR:?}" "${VUSB_PEER:?}"
WITH_VUSB=$VUSB_SOURCE_DIR/with-vusb
VUSBCTL_BIN=$VUSB_BUILD_DIR/tools/vusb/vusbctl
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vusb-e2e-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ "$2" != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}

# ctl VERB ARGS...: vusbctl on the bus that with-vusb started
ctl() { "$VUSBCTL_BIN" --socket "$VUSB_SOCKET" "$@"; }

# wait_for DEVICE present|absent
wait_for() { ctl wait "$1" "$2" --timeout 10; }

# The device's command log without the bus events (lines starting with @).
commands_of() { ctl log "$1" | grep -v '^@' || true; }

finish() {
  if (( failures > 0 )); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# run_on_bus SCENARIO [--state DIR]: runs the script's `body` function on a bus made from
# SCENARIO (the script runs itself again under with-vusb).
run_on_bus() {
  if [[ ${VUSB_TEST_INNER:-} == 1 ]]; then
    body
  else
    VUSB_TEST_INNER=1 "$WITH_VUSB" "$@" -- "$0"
  fi
}
