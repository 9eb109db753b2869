#!/usr/bin/env bash
# Per-request costs of agent builds on one keep-alive workload, side by side:
# system calls (strace -c over a wrk run), heap allocations (bench/alloc_count.c
# preloaded) and CPU time of the agent process (utime+stime from /proc).
#
#   bash bench/count.sh build/default/agent [older/agent ...]
#   PATH_=/64k CONNS=50 DURATION=3 REPEATS=3 bash bench/count.sh A B
#   BODY=post bash bench/count.sh A B     # 64 KiB POSTs to /upload
#   INSTR=1 bash bench/count.sh A B       # also user-space instructions per request
#   PROXY_CPU=12 LOAD_CPU=13 bash bench/count.sh A B   # other CPUs than 0 and 1
#
# System calls are counted with perf's syscall tracepoint where it works (the
# agent runs at full speed) and with strace -c otherwise. INSTR=1 runs each
# agent once more under callgrind (wrk with the same connections for
# DURATION): instructions executed in user space per request, the agent's
# own work without the kernel's, and the same from run to run whatever else
# the machine does.
#
# The agents run pinned to CPU 0, wrk and an nginx upstream to CPU 1, as in
# bench/run.sh (PROXY_CPU and LOAD_CPU choose others); repeats alternate
# between the builds, and the medians print.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
# In a network namespace of its own the run sees only its own connections:
# upstream dials are counted.
in_own_netns "$0" "$@"
DURATION=${DURATION:-3}
REPEATS=${REPEATS:-3}
CONNS=${CONNS:-50}
PATH_=${PATH_:-/100b}
BODY=${BODY:-}
PROXY_CPU=${PROXY_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
(($#)) || { echo "usage: bench/count.sh AGENT [AGENT...]" >&2; exit 2; }

# shellcheck source=scripts/scratch.sh
. "$root/scripts/scratch.sh"
ulimit -n "$(ulimit -Hn)"
cc -O2 -shared -fPIC -o "$work/alloc_count.so" "$root/bench/alloc_count.c"

UP=18180
# shellcheck source=bench/upstream.sh
. "$root/bench/upstream.sh"
write_upstream "$work" "$UP"
printf '{"routes": [{"Hostname": "bench.example", "Port": %d}]}\n' "$UP" > "$work/routes.json"
extra=()
if [ "$BODY" = post ]; then
  PATH_=/upload
  extra=(-s "$work/post.lua")
fi

taskset -c "$LOAD_CPU" nginx -p "$work" -c "$work/upstream.conf" > "$work/logs/upstream.out" 2>&1 &
pids+=($!)
declare -a apid aport
i=0
for a in "$@"; do
  aport[i]=$((UP + 1 + i))
  ALLOC_COUNT_OUT="$work/allocs.$i" LD_PRELOAD="$work/alloc_count.so" taskset -c "$PROXY_CPU" \
    "$(realpath "$a")" -listen "127.0.0.1:${aport[i]}" -db "$work/routes.json" > "$work/logs/agent$i.out" 2>&1 &
  pids+=($!)
  apid[i]=$!
  i=$((i + 1))
done
for p in "${aport[@]}"; do
  for _ in $(seq 1 100); do
    curl -fsS -m 1 -o /dev/null -H "Host: bench.example" "http://127.0.0.1:$p/100b" 2>/dev/null && break
    sleep 0.1
  done
done

wrk_run() {  # port -> number of requests
  timeout $((DURATION + 30)) taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNS" -d"${DURATION}s" --timeout 10s \
    -H "Host: bench.example" "${extra[@]}" "http://127.0.0.1:$1$PATH_" 2>&1 | awk '/requests in/ {print $1}'
}
active_opens() { nstat -asz TcpActiveOpens | awk '/TcpActiveOpens/ {print $2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
allocs() {
  kill -USR2 "$1"
  sleep 0.2
  awk '/^allocs/ {print $2}' "$2"
}

count_syscalls() {  # pid port -> system calls per request
  local n
  if [ "$use_perf" = 1 ]; then
    perf stat -e raw_syscalls:sys_enter -x, -p "$1" -o "$work/perf.$1" &
    local st=$!
    sleep 0.5
    n=$(wrk_run "$2")
    kill -INT "$st"
    wait "$st" || true
    awk -F, -v n="$n" '/raw_syscalls:sys_enter/ {printf "%.2f", $1 / n}' "$work/perf.$1"
  else
    # strace slows the agent; the count per request is what matters.
    strace -c -f -p "$1" -o "$work/strace.$1" &
    local st=$!
    sleep 0.5
    n=$(wrk_run "$2")
    kill -INT "$st"
    wait "$st" || true
    awk -v n="$n" '/^100.00/ {printf "%.2f", $4 / n}' "$work/strace.$1"
  fi
}
use_perf=0
if perf stat -e raw_syscalls:sys_enter -x, true > /dev/null 2>&1; then
  use_perf=1
fi

out="$work/out.tsv"
: > "$out"
for rep in $(seq 1 "$REPEATS"); do
  for i in "${!apid[@]}"; do
    p=${apid[i]}
    # CPU per request, undisturbed.
    t0=$(cpu_ticks "$p")
    o0=$(active_opens)
    n=$(wrk_run "${aport[i]}")
    o1=$(active_opens)
    t1=$(cpu_ticks "$p")
    # TCP connections opened beyond wrk's own: the agent's upstream dials.
    dials=$(awk -v o="$((o1 - o0 - CONNS))" -v n="$n" 'BEGIN {printf "%.3f", o / n}')
    cpu=$(awk -v t="$((t1 - t0))" -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
    rps=$(awk -v n="$n" -v d="$DURATION" 'BEGIN {printf "%.0f", n / d}')
    # Heap allocations per request.
    a0=$(allocs "$p" "$work/allocs.$i")
    n=$(wrk_run "${aport[i]}")
    a1=$(allocs "$p" "$work/allocs.$i")
    al=$(awk -v a="$((a1 - a0))" -v n="$n" 'BEGIN {printf "%.1f", a / n}')
    sc=$(count_syscalls "$p" "${aport[i]}")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$rps" "$cpu" "$al" "$sc" "$dials" >> "$out"
    echo "rep $rep agent $i: $rps req/s, $cpu us cpu, $al allocs, $sc syscalls, $dials dials per request" >&2
  done
done
# User-space instructions per request: each agent alone under callgrind,
# its counters zeroed once it answers, read when it exits.
: > "$work/instr.tsv"
if [ "${INSTR:-0}" = 1 ]; then
  command -v valgrind > /dev/null || { echo "bench/count.sh: INSTR=1 needs valgrind" >&2; exit 1; }
  i=0
  for a in "$@"; do
    port=$((UP + 50 + i))
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.$i" "$(realpath "$a")" \
      -listen "127.0.0.1:$port" -db "$work/routes.json" > "$work/logs/cg$i.out" 2>&1 &
    vp=$!
    pids+=("$vp")
    for _ in $(seq 1 300); do
      curl -fsS -m 2 -o /dev/null -H "Host: bench.example" "http://127.0.0.1:$port/100b" 2>/dev/null && break
      sleep 0.2
    done
    callgrind_control -z "$vp" > /dev/null
    n=$(wrk_run "$port")
    kill -INT "$vp"
    wait "$vp" || true
    ir=$(callgrind_annotate "$work/cg.$i" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}')
    awk -v i="$i" -v ir="$ir" -v n="$n" 'BEGIN {printf "%s\t%.0f\n", i, ir / n}' >> "$work/instr.tsv"
    i=$((i + 1))
  done
fi

/usr/bin/python3 - "$out" "$work/instr.tsv" "$@" <<'PY'
import statistics, sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().split("\n") if l]
instr = dict(l.split("\t") for l in open(sys.argv[2]).read().split("\n") if l)
print(f"{'agent':40} {'req/s':>8} {'cpu us/req':>10} {'allocs/req':>10} {'syscalls/req':>12} {'dials/req':>9}"
      + (f" {'instr/req':>10}" if instr else ""))
for i, name in enumerate(sys.argv[3:]):
    rs = [r for r in rows if r[0] == str(i)]
    med = [statistics.median(float(r[k]) for r in rs) for k in range(1, 6)]
    print(f"{name:40} {med[0]:8.0f} {med[1]:10.1f} {med[2]:10.1f} {med[3]:12.2f} {med[4]:9.3f}"
          + (f" {instr.get(str(i), '-'):>10}" if instr else ""))
PY
