#!/usr/bin/env bash
# How long "--list" takes on a bus of eight emulated fastboot devices, against the 2-second
# limit the controlling application gives it, with the lab's own listing (vusbctl list) run
# on the same bus as the peer, the two taking turns. usage: bench/list_devices.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
devices=""
for i in 1 2 3 4 5 6 7 8; do
  devices+="${devices:+, }{\"name\": \"d$i\", \"port\": \"$((1 + i % 2))-$i\", \"serial\": \"BENCH$i\", \"speed\": $((i % 6))}"
done
printf '{"devices": [%s]}\n' "$devices" >"$work/eight.json"
cat >"$work/measure.sh" <<SH
#!/usr/bin/env bash
set -euo pipefail
ms() { echo \$((\$(date +%s%N) / 1000000)); }
best=999999; worst=0; total=0; peer_total=0
for _ in \$(seq $runs); do
  start=\$(ms); "$build/orvek-flasher" --list >"$work/doc"; took=\$((\$(ms) - start))
  total=\$((total + took)); ((took < best)) && best=\$took; ((took > worst)) && worst=\$took
  start=\$(ms); \$VUSBCTL list >/dev/null; peer_total=\$((peer_total + \$(ms) - start))
done
peer=\$((peer_total / $runs))
grep -q '"length": 8}' "$work/doc" || { echo "bench: the list lacks devices: \$(cat "$work/doc")" >&2; exit 1; }
echo "list_devices: 8 devices, $runs runs: best \${best} ms, mean \$((total / $runs)) ms, worst \${worst} ms (limit 2000 ms); peer vusbctl list: \${peer} ms"
SH
chmod +x "$work/measure.sh"
VUSB_BUILD_DIR=$build "$here/tools/vusb/with-vusb" "$work/eight.json" -- "$work/measure.sh"
