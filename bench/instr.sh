#!/usr/bin/env bash
# User-space instructions per proxied request of the agent and of its peers
# (nginx with and without buffering, HAProxy), each alone under callgrind on
# the same workload, side by side in one run.
#
#   bash bench/instr.sh                     # small GET, 10 connections, 5 s each
#   WORKLOADS="small close" bash bench/instr.sh
#   CONNS=30 DURATION=5 bash bench/instr.sh
#   AGENT_BUILD_DIR=build/other bash bench/instr.sh   # use that build, do not build
#   TARGETS=agent bash bench/instr.sh       # only these targets
#   PROXY_CPU=12 LOAD_CPU=13 bash bench/instr.sh   # other CPUs than 0 and 1
#   KEEP_PROFILES=DIR bash bench/instr.sh  # the callgrind files kept, as DIR/cg.<workload>.<target>*
#   TARGETS="agent floor nginx-nobuf" bash bench/instr.sh
#       floor: bench/floor.cpp (the bench preset's build, or FLOOR=<binary>),
#       the least a proxied request costs on the agent's stack
#
# Workloads: small (100 bytes), close (100 bytes, "Connection: close"), 64k
# (64 KiB GET), post64k (64 KiB POST). callgrind counts the instructions a
# process executes in user space: the same from run to run whatever else the
# machine does, where the CPU time of bench/run.sh spreads by 20%. It leaves
# out the kernel's side (system calls, the TCP stack), which bench/run.sh's
# "sys us" shows. A proxy under callgrind runs some 50 times slower, so the
# load it sees is lighter than in bench/run.sh: fewer events per pass of its
# event loop, and reads that try at once find nothing more often.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
DURATION=${DURATION:-5}
CONNS=${CONNS:-10}
WORKLOADS=${WORKLOADS:-small close}
TARGETS=${TARGETS:-agent nginx-buf nginx-nobuf haproxy}
# The proxy under callgrind and the load (wrk, upstream) each on a CPU of
# their own; callgrind counts the same wherever they run.
PROXY_CPU=${PROXY_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}

# Packages first, once: the network namespace below reaches no archive.
[ -n "${BENCH_NETNS:-}" ] || bash "$root/scripts/setup.sh" haproxy valgrind
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
in_own_netns "$0" "$@"
find_agent
FLOOR=${FLOOR:-$root/build/bench/bench/floor}
case " $TARGETS " in
  *" floor "*) [ -x "$FLOOR" ] || { echo "bench/instr.sh: no floor binary at $FLOOR (cmake --preset bench; cmake --build build/bench --target floor)" >&2; exit 1; } ;;
esac

# shellcheck source=scripts/scratch.sh
. "$root/scripts/scratch.sh"
ulimit -n "$(ulimit -Hn)"

UP=18280; PX=18281
# shellcheck source=bench/upstream.sh
. "$root/bench/upstream.sh"
# shellcheck source=bench/peers.sh
. "$root/bench/peers.sh"
write_upstream "$work" "$UP"
write_nginx_proxy "$work" nginx-buf "$PX" "$UP" on 64 off
write_nginx_proxy "$work" nginx-nobuf "$PX" "$UP" off 64 off
write_haproxy "$work" "$PX" "$UP"
printf '{"routes": [{"Hostname": "bench.example", "Port": %d}]}\n' "$UP" > "$work/routes.json"

taskset -c "$LOAD_CPU" nginx -p "$work" -c "$work/upstream.conf" > "$work/logs/upstream.out" 2>&1 &
pids+=($!)

# The command line of a target, run under callgrind.
command_of() {
  case $1 in
    agent) echo "$AGENT -listen 127.0.0.1:$PX -db $work/routes.json" ;;
    floor) echo "$FLOOR $PX $UP" ;;
    nginx-buf | nginx-nobuf) echo "nginx -p $work -c $work/$1.conf" ;;
    haproxy) echo "haproxy -db -f $work/haproxy.cfg" ;;
  esac
}
# How a target is told to stop; callgrind writes its counts as it exits.
stop_signal() { case $1 in agent | floor) echo INT ;; *) echo TERM ;; esac; }

wrk_args() {  # workload -> path and extra wrk arguments, one a line
  case $1 in
    small) echo /100b ;;
    close) printf '%s\n' /100b -H "Connection: close" ;;
    64k) echo /64k ;;
    post64k) printf '%s\n' /upload -s "$work/post.lua" ;;
    *) echo "bench/instr.sh: unknown workload $1" >&2; return 1 ;;
  esac
}

results="$work/instr.tsv"
: > "$results"
for w in $WORKLOADS; do
  mapfile -t args < <(wrk_args "$w")
  path=${args[0]}
  extra=("${args[@]:1}")
  for t in $TARGETS; do
    out="$work/cg.$w.$t"
    # shellcheck disable=SC2046
    taskset -c "$PROXY_CPU" valgrind --tool=callgrind --callgrind-out-file="$out" $(command_of "$t") \
      > "$work/logs/$t.$w.out" 2>&1 &
    vp=$!
    pids+=("$vp")
    await_answer "$PX" "$work/logs/$t.$w.out"
    # A warm-up, then the counters start from zero for the measured run.
    timeout $((DURATION + 30)) taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNS" -d2s -H "Host: bench.example" "${extra[@]}" \
      "http://127.0.0.1:$PX$path" > /dev/null 2>&1 || true
    callgrind_control -z "$vp" > /dev/null 2>&1
    timeout $((DURATION + 30)) taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNS" -d"${DURATION}s" -H "Host: bench.example" \
      "${extra[@]}" "http://127.0.0.1:$PX$path" > "$work/wrk.out" 2>&1 || true
    # Only answers that served the file count: an error page costs less.
    if grep -q "Non-2xx" "$work/wrk.out"; then
      echo "bench/instr.sh: $t answered $w with errors:" >&2
      cat "$work/wrk.out" >&2
      exit 1
    fi
    n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
    kill -"$(stop_signal "$t")" "$vp"
    wait "$vp" || true
    # nginx and HAProxy may leave a file per process: add them up.
    ir=0
    for f in "$out"*; do
      v=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}')
      ir=$((ir + ${v:-0}))
    done
    if [ -n "${KEEP_PROFILES:-}" ]; then
      mkdir -p "$KEEP_PROFILES"
      cp "$out"* "$KEEP_PROFILES/"
    fi
    printf '%s\t%s\t%s\t%s\n' "$w" "$t" "${n:-0}" "$ir" >> "$results"
    echo "$w $t: ${n:-0} requests, $ir instructions" >&2
  done
done

/usr/bin/python3 - "$results" <<'PY'
import sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().split("\n") if l]
print(f"{'workload':9} {'target':12} {'requests':>9} {'instr/req':>10} {'agent x':>8}")
per = {(w, t): int(ir) / int(n) if int(n) else float("nan") for w, t, n, ir in rows}
for w, t, n, ir in rows:
    agent = per.get((w, "agent"), float("nan"))
    print(f"{w:9} {t:12} {int(n):9d} {per[(w, t)]:10.0f} {agent / per[(w, t)]:8.2f}")
PY
