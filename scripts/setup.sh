#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# plus any package names given as arguments (for the fuzzing and benchmark
# scripts). Runs apt-get update once, and only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libutf8proc-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev curl python3 python3-websockets
  wrk nginx-light
  dpkg-dev debhelper lintian file man-db systemd
  clang-format clang-tidy-16
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
