#!/usr/bin/env bash
# How the proxies scale with cores: nginx, HAProxy and agent side by side,
# each on one core and on four, with the upstream dials each makes once the
# load is steady.
#
#   bash bench/cores.sh                      # 2 repeats of 10 s per cell, both modes
#   DURATION=10 REPEATS=3 bash bench/cores.sh
#   MODES=4 bash bench/cores.sh              # the 4-core mode alone
#   AGENT_BUILD_DIR=build/other bash bench/cores.sh   # use that build, do not build
#   WORKLOADS="small c1000" bash bench/cores.sh       # only these cells
#   AGENT_BASELINE=/path/to/older/agent bash bench/cores.sh  # adds it as "agent-base"
#   TARGETS="haproxy agent agent-base" bash bench/cores.sh   # only these targets
#   LOAD_CPUS=4-11 bash bench/cores.sh       # the load on CPUs 4-11 in both modes
#
# The 4-core mode (needs at least 8 CPUs; without them the script says so
# and runs the 1-core mode alone) gives each proxy CPUs 0-3 (nginx 4
# workers, HAProxy 4 threads, the agent its 4 event loops) and runs the
# upstream (nginx, 4 workers) and wrk -t4 on CPUs 4-7. The 1-core mode runs
# the proxies on CPU 0, the upstream (1 worker) and wrk -t1 on CPU 1, as
# bench/run.sh does. There the load's CPUs are busier than the proxy's:
# LOAD_CPUS (a range lo-hi, past CPU 3, at least 2 CPUs) gives the load
# CPUs of its own in both modes, wrk the first half of them (a thread per
# CPU) and the upstream the second half (a worker per CPU), so that the
# proxy alone bounds what it serves and the two modes meet the same load.
#
# Upstream dials are the upstream's own count of accepted connections (its
# status page), over the upstream's count of requests served, both read 3 s
# into each run and again 1 s before its end: what a steady load costs, the
# warm-up's dials left out. The whole run's figure is given too. CPU time is
# the proxy's processes' (user and kernel) from /proc, per request; how busy
# the proxy's CPUs and the load's CPUs were (from /proc/stat) tells which
# side bounds a cell.
#
# "direct" is wrk against the upstream itself, no proxy between: what the
# load's CPUs can do, the most any proxy can reach in the same cell (its CPU
# figures are the upstream's).
# "direct-fwd" (named in TARGETS) is the same with the fields the agent adds
# to each request it forwards (X-Forwarded-For, -Host, -Proto and
# Accept-Encoding): what they cost the upstream, and so the load's CPUs.
#
# Everything listens on 127.0.0.1 in a network namespace of its own (where
# unshare works); every process started here is stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
in_own_netns "$0" "$@"
DURATION=${DURATION:-10}
REPEATS=${REPEATS:-2}
WORKLOADS=${WORKLOADS:-small c1000 64k 64k1000}
MODES=${MODES:-1 4}
WARM=3
TARGETS=${TARGETS:-direct nginx haproxy agent${AGENT_BASELINE:+ agent-base}}
if [[ " $TARGETS " == *" agent-base "* ]] && [ -z "${AGENT_BASELINE:-}" ]; then
  echo "bench: the target agent-base needs AGENT_BASELINE" >&2
  exit 2
fi

cpus=$(nproc)
if [ -n "${LOAD_CPUS:-}" ]; then
  load_lo=${LOAD_CPUS%-*} load_hi=${LOAD_CPUS#*-}
  if ! [[ "$LOAD_CPUS" =~ ^[0-9]+-[0-9]+$ ]] || [ "$load_lo" -lt 4 ] || [ "$load_hi" -le "$load_lo" ] ||
    [ "$load_hi" -ge "$cpus" ]; then
    echo "bench: LOAD_CPUS must be a range lo-hi of at least 2 CPUs past CPU 3 and below $cpus" >&2
    exit 2
  fi
fi
if [ "$cpus" -lt 2 ]; then
  echo "bench: needs at least 2 CPUs (proxies on CPU 0, load and upstream on CPU 1)" >&2
  exit 1
fi
if [ "$cpus" -lt 8 ] && [[ " $MODES " == *" 4 "* ]]; then
  echo "bench: the 4-core mode needs at least 8 CPUs (proxies on 0-3, load on 4-7); this machine has $cpus: 1-core mode only" >&2
  MODES=1
fi

bash "$root/scripts/setup.sh" haproxy
find_agent
# shellcheck source=scripts/scratch.sh
. "$root/scripts/scratch.sh"
ulimit -n "$(ulimit -Hn)"

# shellcheck source=bench/upstream.sh
. "$root/bench/upstream.sh"
# shellcheck source=bench/peers.sh
. "$root/bench/peers.sh"

# name|path|connections
all_workloads=(
  "small|/100b|200"
  "c1000|/100b|1000"
  "64k|/64k|200"
  "64k1000|/64k|1000"
)

# CPU time (clock ticks) of a process and its children so far: "USER SYSTEM".
cpu_ticks() {
  local user=0 sys=0 p u s
  for p in $1 $(pgrep -P "$1" || true); do
    read -r u s < <(awk '{print $14, $15}' "/proc/$p/stat" 2> /dev/null || echo 0 0)
    user=$((user + u))
    sys=$((sys + s))
  done
  echo "$user $sys"
}

# Each thread's CPU time (clock ticks) of a process so far: "TID TICKS" lines.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '{print tid, $14 + $15}' "$t/stat" 2> /dev/null || true
  done
}

# The busy % of each thread that ran over secs seconds between two
# thread_ticks lists (files), the busiest first: how evenly a proxy's
# event loops share the load.
thread_busy() {
  awk -v secs="$3" -v hz="$(getconf CLK_TCK)" 'NR == FNR {t0[$1] = $2; next}
    {d = $2 - t0[$1]; if (d > 0) print int(100 * d / hz / secs + 0.5)}' "$1" "$2" | sort -rn | tr '\n' ' '
}

# Busy and all clock ticks so far of the CPUs in a list such as 0-3 or 1
# (/proc/stat): "BUSY ALL". Busy is all but idle and I/O wait: the proxy's
# CPUs or the load's (wrk and the upstream), whatever runs there.
cpus_ticks() {
  local lo=${1%-*} hi=${1#*-}
  awk -v lo="$lo" -v hi="$hi" '$1 ~ /^cpu[0-9]+$/ {
      n = substr($1, 4) + 0
      if (n >= lo && n <= hi) { all += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; busy += $2 + $3 + $4 + $7 + $8 + $9 }
    } END { print busy, all }' /proc/stat
}

# The upstream's accepted connections and requests so far: "ACCEPTS REQUESTS".
# The look itself is one connection and one request.
upstream_counts() {
  curl -fsS -m 2 "http://127.0.0.1:$1/status" | awk 'NR == 3 {print $1, $3}'
}

results="$work/results.tsv"
: > "$results"
echo "agent: $AGENT" >&2
if [ -n "${AGENT_BASELINE:-}" ]; then echo "agent-base: $AGENT_BASELINE" >&2; fi
echo "load before: $(uptime)" >&2
for mode in $MODES; do
  if [ "$mode" = 4 ]; then
    pcpu=0-3 lcpu=4-7 threads=4
  else
    pcpu=0 lcpu=1 threads=1
  fi
  # Where wrk and the upstream run, with how many threads and workers.
  wcpu=$lcpu ucpu=$lcpu wthreads=$threads uworkers=$threads
  if [ -n "${LOAD_CPUS:-}" ]; then
    half=$(((load_hi - load_lo + 1) / 2))
    lcpu=$LOAD_CPUS wcpu=$load_lo-$((load_lo + half - 1)) ucpu=$((load_lo + half))-$load_hi
    wthreads=$half uworkers=$((load_hi - load_lo + 1 - half))
  fi
  echo "mode $mode: proxies on CPUs $pcpu, wrk -t$wthreads on $wcpu, upstream ($uworkers workers) on $ucpu" >&2
  base=$((18300 + 10 * mode))
  UP=$base STATUS=$((base + 1)) NGX=$((base + 2)) HAP=$((base + 3)) AGT=$((base + 4)) BASE=$((base + 5))
  dir="$work/m$mode"
  write_upstream "$dir" "$UP"
  # The upstream with one worker per upstream CPU and a status page.
  sed -i -e "s/worker_processes 1;/worker_processes $uworkers;/" \
    -e "s|^}$|  server { listen 127.0.0.1:$STATUS; location /status { stub_status; } }\n}|" "$dir/upstream.conf"
  write_nginx_proxy "$dir" nginx "$NGX" "$UP" on 64 on
  sed -i "s/worker_processes 1;/worker_processes $threads;/" "$dir/nginx.conf"
  write_haproxy "$dir" "$HAP" "$UP"
  sed -i -e "s/nbthread 1/nbthread $threads/" -e "s/maxconn 8000/maxconn 8192/" "$dir/haproxy.cfg"
  printf '{"routes": [{"Hostname": "bench.example", "Port": %d}]}\n' "$UP" > "$dir/routes.json"

  declare -A pid=()
  taskset -c "$ucpu" nginx -p "$dir" -c "$dir/upstream.conf" > "$dir/logs/upstream.out" 2>&1 &
  pids+=($!) && pid[upstream]=$! && pid[direct]=$! && pid[direct-fwd]=$!
  taskset -c "$pcpu" nginx -p "$dir" -c "$dir/nginx.conf" > "$dir/logs/nginx.out" 2>&1 &
  pids+=($!) && pid[nginx]=$!
  taskset -c "$pcpu" haproxy -f "$dir/haproxy.cfg" > "$dir/logs/haproxy.out" 2>&1 &
  pids+=($!) && pid[haproxy]=$!
  taskset -c "$pcpu" "$AGENT" -listen "127.0.0.1:$AGT" -db "$dir/routes.json" > "$dir/logs/agent.out" 2>&1 &
  pids+=($!) && pid[agent]=$!
  declare -A port=([direct]=$UP [direct-fwd]=$UP [nginx]=$NGX [haproxy]=$HAP [agent]=$AGT [agent-base]=$BASE)
  proxies="nginx haproxy agent"
  if [ -n "${AGENT_BASELINE:-}" ]; then
    taskset -c "$pcpu" "$AGENT_BASELINE" -listen "127.0.0.1:$BASE" -db "$dir/routes.json" \
      > "$dir/logs/agent-base.out" 2>&1 &
    pids+=($!) && pid[agent-base]=$!
    proxies+=" agent-base"
  fi
  await_answer "$UP" "$dir/logs/upstream.err"
  for t in $proxies; do
    await_answer "${port[$t]}" "$dir/logs/$t.out"
  done

  for rep in $(seq 1 "$REPEATS"); do
    for w in "${all_workloads[@]}"; do
      IFS='|' read -r name path conns <<< "$w"
      [[ " $WORKLOADS " == *" $name "* ]] || continue
      for t in $TARGETS; do
        read -r acc0 req0 < <(upstream_counts "$STATUS")
        read -r user0 sys0 < <(cpu_ticks "${pid[$t]}")
        read -r pb0 pa0 < <(cpus_ticks "$pcpu")
        read -r lb0 la0 < <(cpus_ticks "$lcpu")
        thread_ticks "${pid[$t]}" > "$work/threads0"
        fields=(-H "Host: bench.example")
        if [ "$t" = direct-fwd ]; then
          fields+=(-H "X-Forwarded-For: 127.0.0.1" -H "X-Forwarded-Host: bench.example"
            -H "X-Forwarded-Proto: http" -H "Accept-Encoding: gzip")
        fi
        timeout $((DURATION + 30)) taskset -c "$wcpu" wrk -t"$wthreads" -c"$conns" -d"${DURATION}s" --timeout 10s \
          "${fields[@]}" "http://127.0.0.1:${port[$t]}$path" > "$work/wrk.out" 2>&1 &
        wrk_pid=$!
        sleep "$WARM"
        read -r acc1 req1 < <(upstream_counts "$STATUS")
        sleep $((DURATION - WARM - 1))
        read -r acc2 req2 < <(upstream_counts "$STATUS")
        wait "$wrk_pid" || true
        thread_ticks "${pid[$t]}" > "$work/threads1"
        read -r user1 sys1 < <(cpu_ticks "${pid[$t]}")
        read -r pb1 pa1 < <(cpus_ticks "$pcpu")
        read -r lb1 la1 < <(cpus_ticks "$lcpu")
        read -r acc3 req3 < <(upstream_counts "$STATUS")
        out=$(tr '\n' '\v' < "$work/wrk.out")
        busy=$(thread_busy "$work/threads0" "$work/threads1" "$DURATION")
        # Less the looks' own connections and requests.
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$name" "$t" \
          "$((acc2 - acc1 - 1))" "$((req2 - req1 - 1))" "$((acc3 - acc0 - 3))" "$((req3 - req0 - 3))" \
          "$((user1 - user0))" "$((sys1 - sys0))" "$(((pb1 - pb0) * 100 / (pa1 - pa0)))" \
          "$(((lb1 - lb0) * 100 / (la1 - la0)))" "$out" >> "$results"
        echo "mode $mode rep $rep $name $t: $(awk '/Requests\/sec/ {print $2}' "$work/wrk.out") req/s," \
          "$((acc2 - acc1 - 1)) dials in the steady window${busy:+, busy % of its threads: $busy}" >&2
        sleep 1
      done
    done
  done
  for t in upstream $proxies; do
    kill "${pid[$t]}" 2> /dev/null || true
  done
  sleep 1
done
echo "load after: $(uptime)" >&2
if [ -n "${KEEP_RESULTS:-}" ]; then cp "$results" "$KEEP_RESULTS"; fi
CLK_TCK=$(getconf CLK_TCK) /usr/bin/python3 "$root/bench/cores_report.py" "$results"
