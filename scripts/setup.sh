#!/usr/bin/env bash
# Installs the Debian packages of the named lists (scripts/packages/LIST.txt) that are missing;
# without a list name, those of every list.
#   scripts/setup.sh [LIST...]        e.g. scripts/setup.sh build lab-vusb
# Idempotent: does nothing (not even apt-get update) when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=("$@")
if ((${#lists[@]} == 0)); then
  for file in scripts/packages/*.txt; do
    lists+=("$(basename "$file" .txt)")
  done
fi
wanted=()
for list in "${lists[@]}"; do
  file=scripts/packages/$list.txt
  [[ -f $file ]] || { echo "setup: no package list $file" >&2; exit 2; }
  mapfile -t -O "${#wanted[@]}" wanted < <(sed 's/#.*//' "$file" | awk 'NF {print $1}')
done

missing=()
for pkg in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  # apt's own pages of output only when it fails.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { $sudo apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing ${missing[*]} failed" >&2
    exit 1
  fi
fi
