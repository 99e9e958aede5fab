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

# finish: exit status 1 when any check failed
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
