#!/usr/bin/env bash
# Seeded bus stories around a real job (bus_stories.py): a bystander never receives a
# command, and a job that reports success wrote its images byte for byte. ORVEK_STORY_SEEDS
# picks the stories (default 1-24; "1-500" for a long soak); a failing seed replays alone.
# ctest-label: long
set -euo pipefail
exec python3 "$(dirname "$0")/bus_stories.py" check ${ORVEK_STORY_SEEDS:-1-24}
