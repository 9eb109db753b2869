#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test but the slow ones.
# "scripts/test.sh slow" runs only the slow ones (waits of 10 s or more).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
if [ "${1:-}" = "slow" ]; then
  ctest --preset slow
else
  ctest --preset default
fi
