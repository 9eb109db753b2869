# Sourced by the scripts that start background processes (benchmark, soak):
# a scratch directory in $work (readable by nginx workers, which run as an
# unprivileged user), the started pids collected in $pids, and traps that
# stop them by pid (TERM, then KILL) and remove the directory on any exit.
# Every directory on the way must be searchable by others: a private
# $TMPDIR (as pam_tmpdir sets) gives way to /tmp.
searchable() {  # path: true when every user may search every directory on it
  local d=$1
  while :; do
    [ "$(( 0$(stat -c %a "$d") & 1 ))" -ne 0 ] || return 1
    [ "$d" = / ] && return 0
    d=$(dirname "$d")
  done
}
base=$(realpath "${TMPDIR:-/tmp}")
searchable "$base" || base=/tmp
work=$(mktemp -d -p "$base")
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
