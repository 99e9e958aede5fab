#!/usr/bin/env bash
# Installs the npm packages of the recording Socket.IO server that the feedback tests start
# (tests/feedback-server) and of the Node example controller (examples/controller/node),
# exactly as their lockfiles pin them. Does nothing for a folder whose packages are installed
# from its current lockfile already.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/feedback-server examples/controller/node; do
  stamp=$dir/node_modules/.installed-package-lock.json
  if [[ -f "$stamp" ]] && cmp -s "$dir/package-lock.json" "$stamp"; then
    continue
  fi
  echo "setup: npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
done
