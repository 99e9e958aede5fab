#!/usr/bin/env bash
# The kernel lab's runner: refuses what it cannot run without booting, and always stops
# within its time limit, killing a guest whose command does not end.
set -uo pipefail
run=${ORVEK_SOURCE_DIR:?}/tools/kernel-lab/run
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-klab-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
echo '{"devices": [{"name": "phone", "port": "1-2"}]}' >"$work/one.json"
echo '{"devices": [{"name": "phone", "nonsense": 1}]}' >"$work/bad.json"

# Cases that never boot: status 125 and the reason. NAME|ARGUMENTS|MESSAGE
while IFS='|' read -r name args message; do
  read -ra argv <<<"$args"
  "$run" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [[ $status == 125 ]] || fail "$name: status $status"
  grep -qF -- "$message" "$work/err" || fail "$name: no [$message] in: $(cat "$work/err")"
done <<CASES
no command|$work/one.json --|usage: run SCENARIO
no separator|$work/one.json true|usage: run SCENARIO
unknown option|$work/one.json --fast -- true|usage: run SCENARIO
bad scenario|$work/bad.json -- true|run: the bus did not start
CASES

# A command that never ends: the machine is killed at the limit, status 124.
start=$SECONDS
"$run" "$work/one.json" --timeout 15 -- sleep 600 >"$work/out" 2>"$work/err" </dev/null
status=$?
elapsed=$((SECONDS - start))
[[ $status == 124 ]] || fail "time limit: status $status: $(tail -n 5 "$work/err")"
grep -q "did not finish within 15 s" "$work/err" || fail "time limit: no message: $(tail -n 5 "$work/err")"
# The limit, qemu's grace to end, and the kernel's preparation (cached).
((elapsed <= 15 + 5 + 20)) || fail "time limit: ran $elapsed s"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
