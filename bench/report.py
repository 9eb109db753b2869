"""Reads the raw wrk outputs of bench/run.sh and prints medians, ratios and the targets."""
import math
import re
import statistics
import sys
from collections import defaultdict

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}
SIZE = {"B": 1 / 2**20, "KB": 1 / 2**10, "MB": 1.0, "GB": 2**10}
TARGETS = ["direct", "nginx-buf", "nginx-nobuf", "haproxy", "agent", "agent-base"]
PEERS = ["nginx-buf", "nginx-nobuf", "haproxy"]
# Required agent req/s over the best peer's, per workload.
RPS_GOAL = {"small": 1.2, "c1000": 1.2}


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
        name, target, r, opens, out = line.rstrip("\n").split("\t", 4)
        run = parse(out.replace("\v", "\n"))
        run["opens"] = int(opens)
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
            keys = ("rps", "mib", "p50", "p99", "opens", "opens1k")
            m = {k: statistics.median(r[k] for r in rs) for k in keys}
            m["errors"] = sum(r["non2xx"] + r["sockerr"] for r in rs)
            m["n"] = len(rs)
            med[(name, t)] = m

    print("Medians per workload; 'vs direct' = req/s over direct's, 'agent x' = agent's req/s over this row's;")
    print("'conns' = TCP connections opened during a run (wrk's own and the proxy's upstream dials),")
    print("'/1k req' = the same per 1000 requests.")
    print(f"{'workload':9} {'target':12} {'req/s':>9} {'MiB/s':>8} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'vs direct':>9} {'agent x':>8} {'errors':>7} {'conns':>7} {'/1k req':>7}")
    for name in order:
        direct = med.get((name, "direct"), {}).get("rps", 0)
        agent = med.get((name, "agent"), {}).get("rps", 0)
        for t in TARGETS:
            m = med.get((name, t))
            if not m:
                continue
            vs_direct = m["rps"] / direct if direct else math.nan
            agent_x = agent / m["rps"] if m["rps"] else math.nan
            print(f"{name:9} {t:12} {m['rps']:9.0f} {m['mib']:8.1f} {m['p50']:8.2f} {m['p99']:8.2f} "
                  f"{vs_direct:9.2f} {agent_x:8.2f} {m['errors']:7d} {m['opens']:7.0f} {m['opens1k']:7.1f}")
        print()

    print("RSS after the 1000-connection run (KiB, process and children):")
    for t in TARGETS:
        if t in rss:
            print(f"  {t:12} {rss[t]}")
    print()

    print("Targets (best peer = highest req/s among nginx-buf, nginx-nobuf, haproxy):")
    for name in order:
        agent = med.get((name, "agent"))
        peers = [(t, med[(name, t)]) for t in PEERS if (name, t) in med]
        if not agent or not peers:
            continue
        best_t, best = max(peers, key=lambda p: p[1]["rps"])
        goal = RPS_GOAL.get(name, 1.0)
        ratio = agent["rps"] / best["rps"] if best["rps"] else math.nan
        verdict = "met" if ratio >= goal else f"MISSED by {(goal - ratio) / goal * 100:.0f}%"
        print(f"  {name:9} req/s {ratio:.2f}x {best_t} (goal {goal:.1f}x): {verdict}")
        p99 = agent["p99"] / best["p99"] if best["p99"] else math.nan
        verdict = "met" if p99 <= 1.0 else f"MISSED, {p99:.2f}x"
        print(f"  {name:9} p99 {agent['p99']:.2f} ms vs {best_t} {best['p99']:.2f} ms: {verdict}")
        if name == "1m" and (name, "direct") in med:
            d = agent["rps"] / med[(name, "direct")]["rps"]
            verdict = "met" if d >= 0.9 else f"MISSED by {(0.9 - d) / 0.9 * 100:.0f}%"
            print(f"  {name:9} vs direct {d:.2f}x (goal 0.9x): {verdict}")
    nginx_rss = [rss[t] for t in ("nginx-buf", "nginx-nobuf") if t in rss]
    if "agent" in rss and nginx_rss:
        lo = min(nginx_rss)
        verdict = "met" if rss["agent"] <= lo else f"MISSED, {rss['agent'] / lo:.2f}x"
        print(f"  RSS agent {rss['agent']} KiB vs nginx {lo} KiB: {verdict}")


if __name__ == "__main__":
    main(sys.argv[1])
