#!/usr/bin/env bash
# Installs the npm packages of the recording Socket.IO server that the feedback tests start
# (tests/feedback-server), exactly as its lockfile pins them. Does nothing when they are
# installed from the current lockfile already.
set -euo pipefail
cd "$(dirname "$0")/../tests/feedback-server"
stamp=node_modules/.installed-package-lock.json
if [[ -f "$stamp" ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
echo "setup: npm ci in tests/feedback-server"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
