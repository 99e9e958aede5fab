#!/usr/bin/env bash
# The bench controller at work without a phone: called by scripts/demo.sh --bench once the
# flasher and the virtual USB lab are built.
#   scripts/bench-demo.sh WORK-DIR HOST:PORT
# Makes a package from examples/sample with 8 MiB images, starts the controller on an
# emulated bus with its history in WORK-DIR, prints the page's address and plugs four phones
# one after another (they take 4 MB/s, so that the progress can be watched; the third one
# refuses to flash its system partition). Runs until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1 listen=$2
mkdir -p "$work/pkg"
cp -r examples/sample/. "$work/pkg/"
head -c $((8 << 20)) /dev/urandom >"$work/pkg/images/boot.img"
head -c $((8 << 20)) /dev/urandom >"$work/pkg/images/system.img"
echo '{"devices": []}' >"$work/bus.json"

phone() {  # NAME PORT SERIAL [EXTRA]
  printf '{"name": "%s", "port": "%s", "serial": "%s", "rate": 4000000, "vars": {"storage-size": "64M"},
    "oem": {"unlock-demo": {"info": ["unlocking"], "okay": ""}},
    "partitions": {"boot": "16M", "system": "16M"}%s}' "$@"
}

cat >"$work/bench.sh" <<SH
set -euo pipefail
controller/run.sh --package "$work/pkg" --listen "$listen" --db "$work/bench.sqlite3" \\
  --flasher build/orvek-flasher >"$work/controller.log" 2>&1 &
controller=\$!
trap 'kill -TERM \$controller 2>/dev/null; wait \$controller 2>/dev/null || true' EXIT
for _ in \$(seq 100); do grep -q 'listening on' "$work/controller.log" && break; sleep 0.1; done
grep 'listening on' "$work/controller.log" || { cat "$work/controller.log"; exit 1; }
echo "open that address in a browser; four phones are plugged in the next seconds (Ctrl-C ends the demo)"
\$VUSBCTL add '$(phone phone1 1-1 DEMO01)' >/dev/null; sleep 3
\$VUSBCTL add '$(phone phone2 1-2 DEMO02)' >/dev/null; sleep 3
\$VUSBCTL add '$(phone phone3 1-3 DEMO03 ', "faults": [{"type": "fail", "command": "flash:system", "message": "write protected"}]')' >/dev/null; sleep 3
\$VUSBCTL add '$(phone phone4 1-4 DEMO04)' >/dev/null
wait \$controller
SH
tools/vusb/with-vusb "$work/bus.json" --state "$work/state" -- bash "$work/bench.sh"
