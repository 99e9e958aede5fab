# Checks shared by the end-to-end scripts (sourced): count failed checks instead of stopping
# at the first one, show a diff for a mismatch, and end with one verdict.
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ "$2" != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
  fi
}

# stand_in_adb DIR: puts an adb on PATH that records its arguments in DIR/adb-calls and says
# so, so that no test runs the machine's own adb (which would stop a real adb server)
stand_in_adb() {
  mkdir -p "$1/bin"
  cat >"$1/bin/adb" <<SH
#!/bin/sh
echo "\$*" >>"$1/adb-calls"
echo "adb stand-in: \$*"
SH
  chmod +x "$1/bin/adb"
  export PATH="$1/bin:$PATH"
}

# finish: exit status 1 when any check failed
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
