"""Reads the results of bench/cores.sh and prints, per mode and cell, the
median req/s and CPU time per request of each proxy, the upstream dials per
1000 requests (steady window and whole run, the most of the repeats), and
the agent's ratios (against HAProxy, and against the baseline agent when
the run had one)."""
import os
import re
import statistics
import sys
from collections import defaultdict

CLK_TCK = int(os.environ.get("CLK_TCK", "100"))
ALL_TARGETS = ["direct", "direct-fwd", "nginx", "haproxy", "agent", "agent-base"]
CELLS = {"small": "100 B GET, 200 conns", "c1000": "100 B GET, 1000 conns",
         "64k": "64 KiB GET, 200 conns", "64k1000": "64 KiB GET, 1000 conns"}


def parse(out):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    reqs = re.search(r"(\d+) requests in", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return (float(rps.group(1)) if rps else 0.0, int(reqs.group(1)) if reqs else 0,
            int(non2xx.group(1)) if non2xx else 0,
            sum(int(sock.group(i)) for i in range(1, 5)) if sock else 0)


runs = defaultdict(list)
order = []
for line in open(sys.argv[1]):
    mode, cell, target, acc, req, accAll, reqAll, user, sys_, pbusy, lbusy, out = line.rstrip("\n").split("\t", 11)
    rps, reqs, non2xx, errs = parse(out.replace("\v", "\n"))
    key = (mode, cell)
    if key not in order:
        order.append(key)
    runs[key + (target,)].append({
        "rps": rps, "errs": non2xx + errs,
        "cpu": (int(user) + int(sys_)) / CLK_TCK * 1e6 / reqs if reqs else float("nan"),
        "sys": int(sys_) / CLK_TCK * 1e6 / reqs if reqs else float("nan"),
        "dials": 1000 * int(acc) / int(req) if int(req) > 0 else float("nan"),
        "dialsAll": 1000 * int(accAll) / int(reqAll) if int(reqAll) > 0 else float("nan"),
        "pbusy": int(pbusy), "lbusy": int(lbusy),
    })


TARGETS = [t for t in ALL_TARGETS if any(k[2] == t for k in runs)]
BASE = "agent-base" in TARGETS


def ratio(a, b):
    return f"{a / b:.2f}" if b == b and b else "-"


def med(key, field):
    vals = [r[field] for r in runs.get(key, [])]
    return statistics.median(vals) if vals else float("nan")


def spread(key, field):
    vals = [r[field] for r in runs.get(key, [])]
    return f"{min(vals):.0f}-{max(vals):.0f}" if vals else "-"


for mode in sorted({m for m, _ in order}):
    print(f"\n{mode} core(s): req/s median (range over repeats), CPU us/request (kernel part), "
          "upstream dials per 1000 requests steady (whole run; the most of the repeats), "
          "busy % of the proxy's CPUs / of the load's CPUs")
    extra = " | agent / HAProxy req/s | agent / HAProxy CPU |" + (
        " agent / agent-base req/s | agent / agent-base CPU |" if BASE else "")
    print("| cell | " + " | ".join(TARGETS) + extra)
    print("|---|" + "---|" * (len(TARGETS) + (4 if BASE else 2)))
    for m, cell in order:
        if m != mode:
            continue
        cols = []
        for t in TARGETS:
            k = (m, cell, t)
            if k not in runs:
                cols.append("-")
                continue
            d = max(r["dials"] for r in runs[k])
            da = max(r["dialsAll"] for r in runs[k])
            e = sum(r["errs"] for r in runs[k])
            cols.append(f"{med(k, 'rps'):.0f} ({spread(k, 'rps')}), {med(k, 'cpu'):.1f} us ({med(k, 'sys'):.1f}), "
                        f"dials {d:.2f} ({da:.2f}), busy {med(k, 'pbusy'):.0f}/{med(k, 'lbusy'):.0f} %"
                        + (f", {e} errors" if e else ""))
        a, h, b = (m, cell, "agent"), (m, cell, "haproxy"), (m, cell, "agent-base")
        line = (f"| {CELLS.get(cell, cell)} | " + " | ".join(cols) +
                f" | {ratio(med(a, 'rps'), med(h, 'rps'))} | {ratio(med(a, 'cpu'), med(h, 'cpu'))} |")
        if BASE:
            line += f" {ratio(med(a, 'rps'), med(b, 'rps'))} | {ratio(med(a, 'cpu'), med(b, 'cpu'))} |"
        print(line)

modes = sorted({m for m, _ in order})
if "1" in modes and "4" in modes:
    print("\n4-core / 1-core req/s (medians)")
    print("| cell | " + " | ".join(TARGETS) + " |")
    print("|---|" + "---|" * len(TARGETS))
    for cell in CELLS:
        if ("1", cell) in order and ("4", cell) in order:
            print(f"| {CELLS[cell]} | " + " | ".join(
                ratio(med(('4', cell, t), 'rps'), med(('1', cell, t), 'rps')) for t in TARGETS) + " |")
