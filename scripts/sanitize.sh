#!/usr/bin/env bash
# Builds with a sanitizer preset and runs the unit and end-to-end tests under
# it (the slow ones left out): "asan" (AddressSanitizer and
# UndefinedBehaviorSanitizer; the default), "tsan" (ThreadSanitizer) or
# "plain" (as "asan", with Asio's own socket calls in place of the
# operations on its reactor: AGENT_PLAIN_ASIO). The debug checks that those
# operations run on their socket's thread are on in "asan" and "tsan".
# The agent processes that the end-to-end tests start are built the same way;
# a sanitizer report in their standard error fails the test that ran them.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-asan}
case "$preset" in
  asan | tsan | plain) ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan|plain]" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh
bash scripts/build.sh "$preset"
ctest --preset "$preset"
