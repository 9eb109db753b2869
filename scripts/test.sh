#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test but the slow ones:
# clang-tidy on the C++ files changed since the branch left main
# (scripts/tidy.sh --changed; a whole run takes longer than the minute this
# step may cost), a short run of each fuzz target (scripts/fuzz.sh), a
# one-minute soak (scripts/soak.sh), the Debian package's checks
# (scripts/package_check.sh, then scripts/service_test.sh under a booted
# systemd, skipped where systemd-nspawn cannot boot), then the unit and
# end-to-end tests.
# "scripts/test.sh slow" runs only the slow tests (waits of 10 s or more);
# "scripts/test.sh service" only the package's checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${1:-}" = "service" ]; then
  bash scripts/package_check.sh
  bash scripts/service_test.sh
  exit 0
fi
bash scripts/build.sh default
if [ "${1:-}" = "slow" ]; then
  ctest --preset slow
else
  bash scripts/tidy.sh --changed
  bash scripts/fuzz.sh 10
  bash scripts/soak.sh 60
  bash scripts/package_check.sh
  bash scripts/service_test.sh
  ctest --preset default
fi
