#!/usr/bin/env bash
# What batching the system calls would be worth: bench/relay_calls.cpp, a
# loopback relay making a proxy's four transfers per small request, once with
# epoll and plain calls, once with io_uring (multishot receives into provided
# buffers, the sends of a pass submitted with the wait), side by side,
# repeats interleaved. Prints each run and the medians: relayed requests per
# second, the relay thread's CPU time per request (user, kernel) and its
# system calls per request. Also the cost of one system call that does
# nothing (getppid), on the relay's CPU.
#
#   bash bench/relay_calls.sh                       # 50 and 1000 connections, 3 repeats of 5 s
#   CONNS="50" REPEATS=5 DURATION=5 bash bench/relay_calls.sh
#   RELAY_CPU=0 LOAD_CPU=1 UPSTREAM_CPU=2 bash bench/relay_calls.sh
#
# Needs g++ and a kernel with io_uring's provided buffer rings (6.0 or later;
# the headers come with linux-libc-dev). Not linked into the agent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
CONNS=${CONNS:-50 1000}
REPEATS=${REPEATS:-3}
DURATION=${DURATION:-5}
RELAY_CPU=${RELAY_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
UPSTREAM_CPU=${UPSTREAM_CPU:-2}

# shellcheck source=scripts/scratch.sh
. "$root/scripts/scratch.sh"
ulimit -n "$(ulimit -Hn)"  # 4 descriptors per connection
g++ -O2 -std=c++20 -pthread -o "$work/relay_calls" "$root/bench/relay_calls.cpp"
cat > "$work/null_call.c" <<'C'
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
int main(void) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < 5000000; i++) syscall(SYS_getppid);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("one system call that does nothing: %.0f ns\n", ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 5e6);
  return 0;
}
C
gcc -O2 -o "$work/null_call" "$work/null_call.c"
taskset -c "$RELAY_CPU" "$work/null_call"

: > "$work/results"
for _ in $(seq 1 "$REPEATS"); do
  for c in $CONNS; do
    for mode in epoll uring; do
      timeout $((DURATION + 30)) "$work/relay_calls" "$mode" "$c" "$DURATION" "$RELAY_CPU" "$LOAD_CPU" "$UPSTREAM_CPU" |
        tee -a "$work/results"
    done
  done
done
python3 - "$work/results" <<'PY'
import re, statistics, sys
from collections import defaultdict
runs = defaultdict(list)
for line in open(sys.argv[1]):
    f = dict(kv.split("=") for kv in line.split())
    runs[(int(f["conns"]), f["mode"])].append(f)
print("\n| connections | mode | req/s | CPU us/request (user + kernel) | system calls/request |")
print("|---|---|---|---|---|")
med = lambda rs, k: statistics.median(float(r[k].rstrip("%")) for r in rs)
for (c, mode) in sorted(runs):
    rs = runs[(c, mode)]
    print(f"| {c} | {mode} | {med(rs, 'req/s'):.0f} | {med(rs, 'cpu_us_per_req'):.2f} = {med(rs, 'user_us'):.2f} + {med(rs, 'sys_us'):.2f} | {med(rs, 'calls_per_req'):.3f} |")
for c in sorted({c for c, _ in runs}):
    if (c, "epoll") in runs and (c, "uring") in runs:
        e, u = runs[(c, "epoll")], runs[(c, "uring")]
        print(f"{c} connections: io_uring / epoll CPU per request {med(u, 'cpu_us_per_req') / med(e, 'cpu_us_per_req'):.3f}, req/s {med(u, 'req/s') / med(e, 'req/s'):.3f}")
PY
