#!/usr/bin/env bash
# Installs what is missing, builds, and shows the flash server at work on the sample package:
# a real flash job against an emulated device of the virtual USB lab (no phone needed), the
# partitions compared with the images, then the dump of the package's flashable files.
#   scripts/demo.sh                          that one job
#   scripts/demo.sh --bench [HOST:PORT]      the bench controller (default 127.0.0.1:8080) on
#                                            an emulated bus where four phones are plugged one
#                                            after another; prints the page's address, runs
#                                            until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
bench=""
if [[ ${1:-} == --bench ]]; then bench=${2:-127.0.0.1:8080}; fi
# Only what the program and the virtual USB lab need: no test tools, no qemu, no clang.
scripts/setup.sh build lab-vusb
# A fresh build directory leaves the tests out (they need the test list); one that exists
# keeps its settings.
tests=()
[[ -f build/CMakeCache.txt ]] || tests=(-DORVEK_BUILD_TESTS=OFF)
log=$(mktemp)
# quietly COMMAND...: its output only when it fails.
quietly() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "demo: $* failed" >&2; rm -f "$log"; exit 1; }
}
quietly cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_LABS=ON "${tests[@]}"
quietly cmake --build build -j "$(nproc)" --target orvek-flasher vusbd vusbctl vusb_libusb
rm -f "$log"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -n $bench ]]; then
  scripts/bench-demo.sh "$work" "$bench"
  exit
fi

# One fastboot device at port 1-2 whose storage size picks partition_64M.json and which lets
# the package unlock it.
cat >"$work/phone.json" <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "DEMO01",
  "vars": {"storage-size": "64M"},
  "oem": {"unlock-demo": {"info": ["unlocking"], "okay": ""}},
  "partitions": {"boot": "1M", "system": "1M"}}]}
JSON
echo "== a flash job on examples/sample, device at port 1-2 of the virtual USB lab"
status=0
tools/vusb/with-vusb "$work/phone.json" --state "$work/state" -- \
  build/orvek-flasher -path examples/sample -port 1-2 -id demo || status=$?
echo "exit status: $status"

echo
echo "== the partitions hold the images"
for name in boot system; do
  image=examples/sample/images/$name.img
  if cmp -n "$(stat -c %s "$image")" "$image" "$work/state/phone/partitions/$name.img"; then
    echo "$name: the partition holds $image ($(stat -c %s "$image") bytes)"
  else
    echo "$name: the partition differs from $image"
    status=1
  fi
done
echo
echo "== what the device received"
grep -v '^@' "$work/state/phone/commands.log"

echo
echo "== the package's flashable files (--dump)"
build/orvek-flasher --dump -path examples/sample
echo
exit "$status"
