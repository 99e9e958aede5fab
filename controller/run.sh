#!/usr/bin/env bash
# Starts the bench controller: watches the USB bus, flashes every fastboot device that
# appears with the package, and serves the live page, the JSON API and the feedback server.
#   controller/run.sh --package DIR [--listen HOST:PORT] [--db FILE] [--flasher PATH]
#                     [--adb-ports PORT,...] [--interval SECONDS] [--flasher-arg ARG]...
#                     [--allow-host NAME]... [--no-news-seconds SECONDS] [--serial-may-change]
# Installs the Debian packages it needs on the first run (scripts/packages/controller.txt).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/../scripts/setup.sh" controller >&2
# Debian's Python with Debian's modules, whatever python3 comes first on PATH.
PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m orvek_bench "$@"
