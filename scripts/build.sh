#!/usr/bin/env bash
# Configures and builds with the given preset (default: "default"); further
# arguments name the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
shift || true
targets=()
if (($#)); then targets=(--target "$@"); fi
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
