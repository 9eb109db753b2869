#!/usr/bin/env bash
# Builds with a sanitizer preset and runs the unit and end-to-end tests under
# it (the slow ones left out): "asan" (AddressSanitizer and
# UndefinedBehaviorSanitizer; the default) or "tsan" (ThreadSanitizer).
# The agent processes that the end-to-end tests start are built the same way;
# a sanitizer report in their standard error fails the test that ran them.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-asan}
case "$preset" in
  asan | tsan) ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan]" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh
bash scripts/build.sh "$preset"
ctest --preset "$preset"
