#!/usr/bin/env bash
# Measures how fast the lab moves bulk OUT data: one 1 GiB download in 1 MiB transfers
# (the flash server's write size) after a warm-up download that maps the device's buffer.
#   tools/vusb/tests/throughput.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build}
scenario=$(mktemp)
trap 'rm -f "$scenario"' EXIT
echo '{"devices": [{"name": "sink", "port": "1-1", "max_download_size": "1G"}]}' > "$scenario"
VUSB_BUILD_DIR=$build "$here/../with-vusb" "$scenario" -- \
  "$build/tools/vusb/tests/vusb_libusb_peer" open 1-1 claim zeros 1073741824 1048576 zeros 1073741824 1048576 |
  sed -n '4p'
