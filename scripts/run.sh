#!/usr/bin/env bash
# Installs what is missing, builds the agent alone (not the tests), and runs the agent's server command with
# the default route file (./routes.json). Extra arguments go to the agent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
(cd "$root" && bash scripts/build.sh default agent)
exec "$root/build/default/agent" "$@"
