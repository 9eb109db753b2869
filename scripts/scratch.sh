# Sourced by the scripts that start background processes (benchmark, soak):
# a scratch directory in $work (readable by nginx workers, which run as an
# unprivileged user), the started pids collected in $pids, and traps that
# stop them by pid (TERM, then KILL) and remove the directory on any exit.
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
