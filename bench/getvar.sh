#!/usr/bin/env bash
# Time per step of a recipe of getvar steps against an emulated device: every step closes
# the connection, lists the bus, reconnects and asks one variable. Ours is the difference
# between a job of 51 steps and a job of 1 step, over 50 (process start, device opening and
# the job's closing pause cancel out). Peers, on the same bus in the same run: the goal of
# 25 ms per step; the platform's fastboot tool asking the same variable over the lab's TCP
# transport, one process per question; our own single-command mode, one process per question.
# Each round runs the three in turn; the figures are the medians of the rounds.
#   bench/getvar.sh [ROUNDS]        (ORVEK_BUILD_DIR, default build/, ROUNDS default BENCH_RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/lib/common.sh
build=$(cd "${ORVEK_BUILD_DIR:-build}" && pwd)
rounds=${1:-$BENCH_RUNS}
steps=50
[[ -x $build/orvek-flasher && -x $build/tools/vusb/vusbd ]] ||
  { echo "getvar bench: build the project first ($build)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/bus.json" <<JSON
{"devices": [{"name": "phone", "port": "1-2", "serial": "BENCH", "vars": {"storage": "64G"}, "tcp_port": 0}]}
JSON
# recipe DIR N: a package of N getvar steps
recipe() {
  mkdir -p "$1"
  { printf 'version: 1.0\nsupport: [x]\nactions:\n'
    for ((i = 0; i < $2; i++)); do printf '  - getvar: {args: storage, timeout: {seconds: 10}}\n'; done
  } >"$1/fastboot.yaml"
}
recipe "$work/one" 1
recipe "$work/many" $((steps + 1))

# Runs on the bus: prints "ours_us cmd_us tool_us", the median of the rounds for each.
cat >"$work/measure.sh" <<SH
#!/usr/bin/env bash
set -euo pipefail
ms() { echo \$((\$(date +%s%N) / 1000)); }   # microseconds
job() { "$build/orvek-flasher" -path "\$1" -port 1-2 -id bench >"$work/out" 2>&1; }
port=\$(cat "\$VUSB_STATE/phone/tcp_port")
all_ours=() all_cmd=() all_tool=()
median() { printf '%s\\n' "\$@" | sort -n | awk '{ v[NR] = \$1 } END { print v[int((NR + 1) / 2)] }'; }
for _ in \$(seq $rounds); do
  start=\$(ms); job "$work/one"; one=\$((\$(ms) - start))
  start=\$(ms); job "$work/many"; many=\$((\$(ms) - start))
  n=\$(grep -c '^64G\$' "$work/out" || true)
  [[ \$n == $((steps + 1)) ]] || { echo "getvar bench: \$n answers in the long job" >&2; cat "$work/out" >&2; exit 1; }
  ours=\$(((many - one) / $steps))
  start=\$(ms)
  for _ in \$(seq $steps); do "$build/orvek-flasher" -port 1-2 -path "$work" -cmd "getvar storage" >"$work/out" 2>&1; done
  cmd=\$(((\$(ms) - start) / $steps))
  grep -q 64G "$work/out" || { echo "getvar bench: -cmd said \$(cat "$work/out")" >&2; exit 1; }
  start=\$(ms)
  for _ in \$(seq $steps); do env -u LD_LIBRARY_PATH fastboot -s "tcp:127.0.0.1:\$port" getvar storage 2>"$work/out"; done
  tool=\$(((\$(ms) - start) / $steps))
  grep -q 'storage: 64G' "$work/out" || { echo "getvar bench: fastboot said \$(cat "$work/out")" >&2; exit 1; }
  all_ours+=(\$ours) all_cmd+=(\$cmd) all_tool+=(\$tool)
done
echo "\$(median "\${all_ours[@]}") \$(median "\${all_cmd[@]}") \$(median "\${all_tool[@]}")"
SH
chmod +x "$work/measure.sh"
read -r ours_us cmd_us tool_us < <(VUSB_BUILD_DIR=$build "$root/tools/vusb/with-vusb" "$work/bus.json" -- "$work/measure.sh")
ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }
echo "($steps getvar steps in one job, median of $rounds rounds; peers ask the same variable $steps times)" >&2
figure getvar_step_time "$(ms "$ours_us")" 25 ms "goal: 25 ms per step" lower
figure getvar_step_time_vs_fastboot_tcp "$(ms "$ours_us")" "$(ms "$tool_us")" ms "fastboot -s tcp: getvar, one process each" lower
figure getvar_step_time_vs_single_command "$(ms "$ours_us")" "$(ms "$cmd_us")" ms "orvek-flasher -cmd getvar, one process each" lower
