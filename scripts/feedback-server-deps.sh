#!/usr/bin/env bash
# Installs the npm packages of the recording Socket.IO server that the feedback tests start
# (tests/feedback-server), of the Node example controller (examples/controller/node) and of
# the bench controller's page tests (tests/controller-page: playwright-core, which drives
# Debian's Chromium and downloads no browser), exactly as their lockfiles pin them. Does
# nothing for a folder whose packages are installed from its current lockfile already.
set -euo pipefail
cd "$(dirname "$0")/.."
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
for dir in tests/feedback-server examples/controller/node tests/controller-page; do
  stamp=$dir/node_modules/.installed-package-lock.json
  if [[ -f "$stamp" ]] && cmp -s "$dir/package-lock.json" "$stamp"; then
    continue
  fi
  echo "setup: npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
done
