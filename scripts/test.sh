#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test but the slow ones.
# "scripts/test.sh slow" runs only the slow ones (waits of 10 s or more).
# After the tests pass, each fuzz target gets a short run (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
if [ "${1:-}" = "slow" ]; then
  ctest --preset slow
else
  ctest --preset default
  bash scripts/fuzz.sh 10
fi
