"""Reads the raw wrk outputs of bench/run.sh and prints medians, ratios and the goals."""
import math
import os
import re
import statistics
import sys
from collections import defaultdict

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}
SIZE = {"B": 1 / 2**20, "KB": 1 / 2**10, "MB": 1.0, "GB": 2**10}
TARGETS = ["direct", "nginx-buf", "nginx-nobuf", "haproxy", "agent", "agent-base"]
PEERS = ["nginx-buf", "nginx-nobuf", "haproxy"]
# The goals these runs measure, as docs/performance.md's latest round states them:
# on every workload CPU per request at most the cheapest peer's and req/s at
# least the best peer's (within noise); on these two, p99 no worse than the best
# peer's. Change them here when that round's goals change.
CPU_GOAL = 1.0  # most agent CPU per request over the best peer's (the lowest)
RPS_GOAL = 1.0  # least agent req/s over the best peer's
P99_WORKLOADS = ("small", "close")
CLK_TCK = int(os.environ.get("CLK_TCK", "100"))


def parse(out):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    reqs = re.search(r"(\d+) requests in", out)
    tps = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    lat = dict(re.findall(r"^\s+(50|99)%\s+([\d.]+[a-z]+)", out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)

    def ms(v):
        m = re.match(r"([\d.]+)([a-z]+)", v)
        return float(m.group(1)) * UNITS[m.group(2)]

    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "reqs": int(reqs.group(1)) if reqs else 0,
        "mib": float(tps.group(1)) * SIZE.get(tps.group(2), 1.0) if tps else 0.0,
        "p50": ms(lat["50"]) if "50" in lat else math.nan,
        "p99": ms(lat["99"]) if "99" in lat else math.nan,
        "non2xx": int(errors.group(1)) if errors else 0,
        # Read errors on "Connection: close" runs are the closes themselves.
        "sockerr": sum(int(sock.group(i)) for i in (1, 3, 4)) if sock else 0,
    }


def main(path):
    runs = defaultdict(list)
    rss = {}
    order = []
    for line in open(path):
        name, target, r, opens, user, system, out = line.rstrip("\n").split("\t", 6)
        run = parse(out.replace("\v", "\n"))
        run["opens"] = int(opens)
        # CPU time of the target's own processes per request served, in microseconds:
        # in user space, in the kernel, and both.
        for key, ticks in (("usr", int(user)), ("sys", int(system)), ("cpu", int(user) + int(system))):
            run[key] = ticks / CLK_TCK * 1e6 / run["reqs"] if run["reqs"] else math.nan
        run["opens1k"] = 1000 * int(opens) / run["reqs"] if run["reqs"] else math.nan
        runs[(name, target)].append(run)
        if name == "c1000":
            rss[target] = int(r)
        if name not in order:
            order.append(name)

    med = {}
    for name in order:
        for t in TARGETS:
            rs = runs.get((name, t), [])
            if not rs:
                continue
            keys = ("rps", "mib", "p50", "p99", "opens", "opens1k", "cpu", "usr", "sys")
            m = {k: statistics.median(r[k] for r in rs) for k in keys}
            m["errors"] = sum(r["non2xx"] + r["sockerr"] for r in rs)
            m["n"] = len(rs)
            med[(name, t)] = m

    print("Medians per workload; 'vs direct' = req/s over direct's, 'agent x' = agent's req/s over this row's;")
    print("'conns' = TCP connections opened during a run (wrk's own and the proxy's upstream dials),")
    print("'/1k req' = the same per 1000 requests; 'cpu us' = CPU time of the target's own processes per")
    print("request (user + system, from /proc; for direct the upstream's), 'cpu x' = agent's cpu us over this row's,")
    print("'usr us' and 'sys us' = the same in user space and in the kernel.")
    print(f"{'workload':9} {'target':12} {'req/s':>9} {'MiB/s':>8} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'vs direct':>9} {'agent x':>8} {'cpu us':>8} {'cpu x':>6} {'usr us':>7} {'sys us':>7} "
          f"{'errors':>7} {'conns':>7} {'/1k req':>7}")
    for name in order:
        direct = med.get((name, "direct"), {}).get("rps", 0)
        agent = med.get((name, "agent"), {}).get("rps", 0)
        agent_cpu = med.get((name, "agent"), {}).get("cpu", math.nan)
        for t in TARGETS:
            m = med.get((name, t))
            if not m:
                continue
            vs_direct = m["rps"] / direct if direct else math.nan
            agent_x = agent / m["rps"] if m["rps"] else math.nan
            cpu_x = agent_cpu / m["cpu"] if m["cpu"] else math.nan
            print(f"{name:9} {t:12} {m['rps']:9.0f} {m['mib']:8.1f} {m['p50']:8.2f} {m['p99']:8.2f} "
                  f"{vs_direct:9.2f} {agent_x:8.2f} {m['cpu']:8.1f} {cpu_x:6.2f} {m['usr']:7.1f} {m['sys']:7.1f} "
                  f"{m['errors']:7d} "
                  f"{m['opens']:7.0f} {m['opens1k']:7.1f}")
        print()

    print("RSS after the 1000-connection run (KiB, process and children):")
    for t in TARGETS:
        if t in rss:
            print(f"  {t:12} {rss[t]}")
    print()

    print("Goals (best peer = the best among nginx-buf, nginx-nobuf, haproxy on each measure):")
    for name in order:
        agent = med.get((name, "agent"))
        peers = [(t, med[(name, t)]) for t in PEERS if (name, t) in med]
        if not agent or not peers:
            continue
        cpu_t, cpu_best = min(peers, key=lambda p: p[1]["cpu"])
        ratio = agent["cpu"] / cpu_best["cpu"] if cpu_best["cpu"] else math.nan
        verdict = "met" if ratio <= CPU_GOAL else f"MISSED by {(ratio - CPU_GOAL) / CPU_GOAL * 100:.0f}%"
        print(f"  {name:9} cpu/req {agent['cpu']:.1f} us = {ratio:.2f}x {cpu_t} (goal <= {CPU_GOAL:.1f}x): {verdict}")
        rps_t, rps_best = max(peers, key=lambda p: p[1]["rps"])
        ratio = agent["rps"] / rps_best["rps"] if rps_best["rps"] else math.nan
        verdict = "met" if ratio >= RPS_GOAL else f"MISSED by {(RPS_GOAL - ratio) * 100:.0f}%"
        print(f"  {name:9} req/s {ratio:.2f}x {rps_t} (goal >= {RPS_GOAL:.1f}x): {verdict}")
        if name in P99_WORKLOADS:
            p99_t, p99_best = min(peers, key=lambda p: p[1]["p99"])
            p99 = agent["p99"] / p99_best["p99"] if p99_best["p99"] else math.nan
            verdict = "met" if p99 <= 1.0 else f"MISSED, {p99:.2f}x"
            print(f"  {name:9} p99 {agent['p99']:.2f} ms vs {p99_t} {p99_best['p99']:.2f} ms: {verdict}")


if __name__ == "__main__":
    main(sys.argv[1])
