#!/usr/bin/env bash
# Builds the agent and its Debian package, agent_<version>_amd64.deb, in the
# top folder: the binary in /usr/bin, the systemd socket and service units,
# the manual page agent(8) and the copyright file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target agent manpage
cpack --config build/default/CPackConfig.cmake -B build/default/package >/dev/null
cp build/default/package/agent_*_amd64.deb .
ls agent_*_amd64.deb
