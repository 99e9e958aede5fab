# Helpers for the kernel USB lab's suites (sourced). A suite file runs twice: on the host,
# where it makes its fixtures, boots the lab's virtual machine once with its scenario and
# checks the devices' state afterwards; and inside the guest (KLAB_GUEST set), where its
# cases run one after another against the real kernel and the system's libusb.
set -uo pipefail
src=${ORVEK_SOURCE_DIR:?}
flasher=${ORVEK_FLASHER:?}
wait_usb=$src/tools/kernel-lab/guest-wait-usb
# fail and expect_eq; finish below replaces the shared one, since a guest case list must end
# its script there whatever the verdict.
source "$src/tests/e2e/checks.sh"

in_guest() { [[ -n ${KLAB_GUEST:-} ]]; }

if in_guest; then
  # The host's files are read-only here; what the cases write goes to the guest's memory.
  work=${KLAB_WORK:?}
  out=$TMPDIR/out
  err=$TMPDIR/err
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-klab-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export KLAB_WORK=$work
fi

# --- host side

# scenario JSON: the scenario of this suite's boot.
scenario() { printf '%s\n' "$1" >"$work/scenario.json"; }

# boot [RUN OPTIONS...]: runs this suite file's guest cases in one boot; their output is
# shown, a failing guest is a failure, and the devices' state stays in $work/state.
boot() {
  local status
  KLAB_GUEST=1 "$src/tools/kernel-lab/run" "$work/scenario.json" --state "$work/state" "$@" \
    -- bash "$0" >"$work/guest.out" 2>"$work/guest.err"
  status=$?
  cat "$work/guest.out"
  grep '^kernel-lab: machine ran' "$work/guest.err" || true
  if ((status != 0)); then
    grep -v '^kernel-lab: machine ran' "$work/guest.err" | tail -n 40
    fail "the guest's cases ended with status $status"
  fi
}

# expect_partition WHAT DEVICE PARTITION IMAGE: the partition starts with IMAGE, then zeros.
expect_partition() {
  local file=$work/state/$2/partitions/$3.img size
  size=$(stat -c %s "$4")
  cmp -s -n "$size" "$4" "$file" || { fail "$1: the partition does not hold the image"; return; }
  cmp -s <(tail -c +$((size + 1)) "$file") <(head -c $(($(stat -c %s "$file") - size)) /dev/zero) ||
    fail "$1: the partition holds more than the image"
}

# commands DEVICE: the device's commands (bus events dropped), tab and answer kept.
commands() { grep -v '^@' "$work/state/$1/commands.log" || true; }

# --- guest side

# flasher ARGS...: runs the flasher; leaves $status and the files $out and $err.
run_flasher() {
  "$flasher" "$@" >"$out" 2>"$err" </dev/null
  status=$?
}

# wait_port PORT present|absent [SECONDS]: waits until the kernel has (or no longer has) a
# device at PORT (sysfs name, "1-2").
wait_port() {
  local deadline=$((SECONDS + ${3:-20}))
  while :; do
    if [[ $2 == present && -f /sys/bus/usb/devices/$1/idVendor ]] ||
       [[ $2 == absent && ! -e /sys/bus/usb/devices/$1 ]]; then
      return 0
    fi
    ((SECONDS < deadline)) || { fail "port $1 not $2 after ${3:-20} s"; return 1; }
    sleep 0.1
  done
}

finish() {
  if ((failures)); then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
