#!/usr/bin/env bash
# Side-by-side proxy benchmark: direct upstream, nginx (buffering on and
# off), HAProxy and agent, interleaved round-robin in one run.
#
#   bash bench/run.sh            # 3 repeats of 5 s per workload and target
#   DURATION=10 REPEATS=5 bash bench/run.sh
#   AGENT_BUILD_DIR=build/other bash bench/run.sh   # use that build, do not build
#   WORKLOADS="small c1000" bash bench/run.sh       # only these workloads
#   WORKLOADS="small small30" bash bench/run.sh     # small30 and the other *30: see all_workloads
#   AGENT_BASELINE=/path/to/older/agent bash bench/run.sh  # adds it as "agent-base"
#   PROXY_CPU=6 LOAD_CPU=7 bash bench/run.sh      # proxies on CPU 6, wrk and the upstream on 7
#   NGINX_KEEPALIVE=32 bash bench/run.sh   # the nginx peers keep at most 32 idle upstream
#                                          # connections, the agent's own fixed limit (default 64)
#
# Each run also records the TCP connections opened on the machine meanwhile
# (TcpActiveOpens): wrk's own plus the proxy's upstream dials. Other processes'
# connections count too; in a network namespace of its own the figure is exact:
#   bash scripts/setup.sh haproxy && unshare -n bash -c 'ip link set lo up && bash bench/run.sh'
#
# Each run also records the CPU time the target's processes (the proxy and its
# workers; for "direct" the upstream nginx) spent, from /proc/<pid>/stat,
# reported as microseconds per request, in all and split into user space and
# the kernel: with the proxy alone on CPU 0 this is what separates proxies
# when every one of them is capped near the direct rate. bench/instr.sh counts
# the user-space part as instructions, which do not spread from run to run.
#
# Proxies run pinned to CPU 0, wrk and the upstream to CPU 1 (PROXY_CPU and
# LOAD_CPU pick others, e.g. where CPUs 0-1 are busy). Everything
# listens on 127.0.0.1 only; every process started here is stopped by pid,
# and every wrk run is bounded by DURATION (plus a hard time-out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
DURATION=${DURATION:-5}
REPEATS=${REPEATS:-3}
WORKLOADS=${WORKLOADS:-small 64k 1m close post64k c1000}
NGINX_KEEPALIVE=${NGINX_KEEPALIVE:-64}

if [ "$(nproc)" -lt 2 ]; then
  echo "bench: needs at least 2 CPUs (proxies on CPU 0, load and upstream on CPU 1)" >&2
  exit 1
fi

bash "$root/scripts/setup.sh" haproxy
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
find_agent

# shellcheck source=scripts/scratch.sh
. "$root/scripts/scratch.sh"
ulimit -n "$(ulimit -Hn)"  # 1000 client plus upstream connections per proxy

UP=18080; NGX_BUF=18081; NGX_NOBUF=18082; HAP=18083; AGT=18084
# shellcheck source=bench/upstream.sh
. "$root/bench/upstream.sh"
write_upstream "$work" "$UP"

# shellcheck source=bench/peers.sh
. "$root/bench/peers.sh"
write_nginx_proxy "$work" nginx-buf "$NGX_BUF" "$UP" on "$NGINX_KEEPALIVE" on
write_nginx_proxy "$work" nginx-nobuf "$NGX_NOBUF" "$UP" off "$NGINX_KEEPALIVE" on
write_haproxy "$work" "$HAP" "$UP"

printf '{"routes": [{"Hostname": "bench.example", "Port": %d}]}\n' "$UP" > "$work/routes.json"

# start NAME CPU COMMAND...: runs it in the background pinned to CPU; its pid
# goes to pid[NAME] and to the list that the exit trap stops.
PROXY_CPU=${PROXY_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
declare -A pid
start() {
  local name=$1 cpu=$2
  shift 2
  taskset -c "$cpu" "$@" > "$work/logs/$name.out" 2>&1 &
  pids+=($!)
  pid[$name]=$!
}
start direct "$LOAD_CPU" nginx -p "$work" -c "$work/upstream.conf"
start nginx-buf "$PROXY_CPU" nginx -p "$work" -c "$work/nginx-buf.conf"
start nginx-nobuf "$PROXY_CPU" nginx -p "$work" -c "$work/nginx-nobuf.conf"
start haproxy "$PROXY_CPU" haproxy -f "$work/haproxy.cfg"
start agent "$PROXY_CPU" "$AGENT" -listen "127.0.0.1:$AGT" -db "$work/routes.json"
declare -A port=([direct]=$UP [nginx-buf]=$NGX_BUF [nginx-nobuf]=$NGX_NOBUF [haproxy]=$HAP [agent]=$AGT)
targets=(direct nginx-buf nginx-nobuf haproxy agent)
if [ -n "${AGENT_BASELINE:-}" ]; then
  start agent-base "$PROXY_CPU" "$AGENT_BASELINE" -listen "127.0.0.1:$((AGT + 1))" -db "$work/routes.json"
  port[agent-base]=$((AGT + 1))
  targets+=(agent-base)
fi

# Every target must answer before the first measurement (at most 10 s).
for t in "${targets[@]}"; do
  ok=
  for _ in $(seq 1 100); do
    if curl -fsS -m 1 -o /dev/null -H "Host: bench.example" "http://127.0.0.1:${port[$t]}/100b" 2>/dev/null; then
      ok=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    echo "bench: $t does not answer on port ${port[$t]}" >&2
    tail -n 5 "$work/logs/$t.out" "$work/logs/"*.err >&2 2>/dev/null || true
    exit 1
  fi
done

# wrk takes a -H header only in the "Name: value" form, which the word
# splitting below would break apart: the close workload sets it by script.
cat > "$work/close.lua" <<LUA
wrk.headers["Connection"] = "close"
LUA

# name|path|connections|extra wrk arguments
# The *30 workloads (not run by default) are the same on 30 connections,
# fewer than any proxy's idle upstream connections kept, so no proxy dials:
# what a request costs without the churn of the idle pool's limit.
all_workloads=(
  "small|/100b|50|"
  "small30|/100b|30|"
  "64k|/64k|50|"
  "64k30|/64k|30|"
  "1m|/1m|50|"
  "close|/100b|50|-s $work/close.lua"
  "close30|/100b|30|-s $work/close.lua"
  "post64k|/upload|50|-s $work/post.lua"
  "post30|/upload|30|-s $work/post.lua"
  "c1000|/100b|1000|"
)

# Sum of the RSS (KiB) of a process and its children.
rss() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo $total
}

# CPU time (clock ticks) of a process and its children so far, in user space
# and in the kernel ("USER SYSTEM"): the proxy's own cost, apart from wrk and
# the upstream on the other CPU.
cpu_ticks() {
  local user=0 sys=0 p u s
  for p in $1 $(pgrep -P "$1" || true); do
    read -r u s < <(awk '{print $14, $15}' "/proc/$p/stat" 2>/dev/null || echo 0 0)
    user=$((user + u))
    sys=$((sys + s))
  done
  echo "$user $sys"
}

# TCP connections this network namespace has opened so far.
active_opens() { nstat -asz TcpActiveOpens | awk '/TcpActiveOpens/ {print $2}'; }

echo "agent: $AGENT" >&2
echo "nginx peers keep at most $NGINX_KEEPALIVE idle upstream connections" >&2
echo "load before: $(uptime)" >&2
results="$work/results.tsv"
: > "$results"
for rep in $(seq 1 "$REPEATS"); do
  for w in "${all_workloads[@]}"; do
    IFS='|' read -r name path conns extra <<< "$w"
    [[ " $WORKLOADS " == *" $name "* ]] || continue
    for t in "${targets[@]}"; do
      opens=$(active_opens)
      read -r user0 sys0 < <(cpu_ticks "${pid[$t]}")
      # shellcheck disable=SC2086
      out=$(timeout $((DURATION + 30)) taskset -c "$LOAD_CPU" wrk -t1 -c"$conns" -d"${DURATION}s" --timeout 10s --latency \
              -H "Host: bench.example" $extra "http://127.0.0.1:${port[$t]}$path" 2>&1 || true)
      read -r user1 sys1 < <(cpu_ticks "${pid[$t]}")
      # RSS once the run's connections have closed and the process settled.
      sleep 1
      opens=$(( $(active_opens) - opens ))
      r=$(rss "${pid[$t]}")
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$t" "$r" "$opens" "$((user1 - user0))" "$((sys1 - sys0))" "$(echo "$out" | tr '\n' '\v')" >> "$results"
      echo "rep $rep $name $t: $(echo "$out" | awk '/Requests\/sec/ {print $2}') req/s" >&2
    done
  done
done
echo "load after: $(uptime)" >&2
echo "clock ticks per second: $(getconf CLK_TCK)" >&2

if [ -n "${KEEP_RESULTS:-}" ]; then cp "$results" "$KEEP_RESULTS"; fi
CLK_TCK=$(getconf CLK_TCK) /usr/bin/python3 "$root/bench/report.py" "$results"
