"""Reads the raw wrk outputs of bench/run.sh and prints medians and ratios."""
import re
import statistics
import sys
from collections import defaultdict

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}
SIZE = {"B": 1 / 2**20, "KB": 1 / 2**10, "MB": 1.0, "GB": 2**10}


def parse(out):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    tps = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    lat = dict(re.findall(r"^\s+(50|99)%\s+([\d.]+\w+)", out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)

    def ms(v):
        m = re.match(r"([\d.]+)(\w+)", v)
        return float(m.group(1)) * UNITS[m.group(2)]

    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "mib": float(tps.group(1)) * SIZE.get(tps.group(2), 1.0) if tps else 0.0,
        "p50": ms(lat["50"]) if "50" in lat else float("nan"),
        "p99": ms(lat["99"]) if "99" in lat else float("nan"),
        "non2xx": int(errors.group(1)) if errors else 0,
        "sockerr": sock.group(1) if sock else "",
    }


def main(path):
    runs = defaultdict(list)
    rss = {}
    order = []
    for line in open(path):
        name, target, r, out = line.rstrip("\n").split("\t", 3)
        runs[(name, target)].append(parse(out.replace("\v", "\n")))
        if name == "c1000":
            rss[target] = int(r)
        if name not in order:
            order.append(name)
    targets = ["direct", "nginx-buf", "nginx-nobuf", "haproxy", "agent"]
    print(f"{'workload':9} {'target':12} {'req/s':>10} {'MiB/s':>9} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'vs direct':>9} {'agent vs':>9} {'non2xx':>7}")
    for name in order:
        med = {}
        for t in targets:
            rs = runs.get((name, t), [])
            if not rs:
                continue
            med[t] = {k: statistics.median(r[k] for r in rs) for k in ("rps", "mib", "p50", "p99")}
            med[t]["non2xx"] = sum(r["non2xx"] for r in rs)
        for t, m in med.items():
            vs_direct = m["rps"] / med["direct"]["rps"] if med.get("direct", {}).get("rps") else 0
            agent_vs = med["agent"]["rps"] / m["rps"] if m["rps"] and "agent" in med else 0
            print(f"{name:9} {t:12} {m['rps']:10.0f} {m['mib']:9.1f} {m['p50']:8.2f} {m['p99']:8.2f} "
                  f"{vs_direct:9.2f} {agent_vs:9.2f} {m['non2xx']:7d}")
        print()
    print("RSS after the 1000-connection run (KiB, process and children):")
    for t in targets:
        if t in rss:
            print(f"  {t:12} {rss[t]}")


if __name__ == "__main__":
    main(sys.argv[1])
