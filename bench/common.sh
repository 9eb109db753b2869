# shellcheck shell=bash
# What the benchmark scripts share, sourced by run.sh, count.sh and instr.sh
# after they set $root (the checkout).
#
#   in_own_netns "$0" "$@"   re-runs the calling script in a network namespace
#                            of its own, where it sees only its own connections
#                            and its ports clash with nobody's (once: the rerun
#                            has BENCH_NETNS set); a no-op where unshare fails.
#   find_agent               sets AGENT: AGENT_BUILD_DIR's agent, or the agent
#                            of build/default, built first.
#   await_answer PORT LOG    waits (at most 60 s) until 127.0.0.1:PORT serves
#                            /100b for bench.example; otherwise prints LOG's
#                            tail and fails.
in_own_netns() {
  if [ -z "${BENCH_NETNS:-}" ] && unshare -n true 2> /dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec env BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
  fi
}

# shellcheck disable=SC2154 # $root is the caller's
find_agent() {
  if [ -n "${AGENT_BUILD_DIR:-}" ]; then
    AGENT="$(cd "$root" && realpath "$AGENT_BUILD_DIR")/agent"
  else
    (cd "$root" && bash scripts/build.sh default)
    AGENT="$root/build/default/agent"
  fi
  [ -x "$AGENT" ] || { echo "bench: no agent binary at $AGENT" >&2; return 1; }
}

await_answer() {
  local port=$1 log=$2
  for _ in $(seq 1 300); do
    if curl -fsS -m 2 -o /dev/null -H "Host: bench.example" "http://127.0.0.1:$port/100b" 2> /dev/null; then
      return 0
    fi
    sleep 0.2
  done
  echo "bench: nothing answers on port $port" >&2
  tail -n 5 "$log" >&2 2> /dev/null || true
  return 1
}
