#!/usr/bin/env bash
# Installs what is missing, builds, and shows the flash server at work on the sample package:
# a simulated job (no device needed) and the dump of its flashable files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orvek-flasher
build/orvek-flasher -h
echo
build/orvek-flasher --simulate -path examples/sample -port 1-2 -id demo -part partition_64M.json || true
echo
build/orvek-flasher --dump -path examples/sample
echo
