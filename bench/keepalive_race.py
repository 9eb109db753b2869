"""Keep-alive race probe: requests that reach pooled upstream connections just
as the upstream closes them for being idle.

Usage:
  python3 bench/keepalive_race.py AGENT [BASELINE_AGENT] [--rounds N] [--idle MS]
                                  [--early MS] [--late MS] [--body BYTES]

One upstream process (a single-threaded selector loop, so its timing is not
disturbed by other threads) listens on two ports per agent: "announce" sends
"Keep-Alive: timeout=<idle in s>" on every response, "silent" sends no such
field. Both close a connection exactly --idle ms after its last response, and
check for expired connections before they read what arrived, as a busy server
does. Each agent routes one host to each port.

For every agent and port, --clients client connections (8 unless told)
run --rounds rounds: each round
waits for all answers of the previous one, then each client sends its request
--idle ms plus a random offset in [-early, +late] ms after that moment, so it
reaches a pooled upstream connection near the upstream's deadline. Half of
each round's requests are GETs, half POSTs with a --body byte body. Every
request carries a unique id; the upstream counts each id it reads.

More clients than the agent keeps idle per upstream (--clients 48) put
the connections above that limit, which are kept only for a burst's time
(longer than --idle), through the same race.

Prints, per agent and port: bad answers (anything but 200) per method, ids
the upstream read twice (per method), and upstream connections accepted.
"""
import argparse
import json
import os
import random
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The upstream: run as a child process, "--upstream idle_ms port:mode ...".
def upstream(idle_ms, listeners):
    sel = selectors.DefaultSelector()
    idle = idle_ms / 1000.0
    seen = {}  # port -> {id: count}
    accepted = {}
    conns = {}  # sock -> [port, mode, buffer, deadline or None]
    for listener in listeners:
        port, mode = listener.split(":")
        port = int(port)
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", port))
        ls.listen(512)
        ls.setblocking(False)
        sel.register(ls, selectors.EVENT_READ, ("listen", port, mode))
        seen[port] = {}
        accepted[port] = 0
    sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", 0, ""))
    print("ready", flush=True)

    def close(s):
        sel.unregister(s)
        del conns[s]
        s.close()

    while True:
        now = time.monotonic()
        deadlines = [c[3] for c in conns.values() if c[3] is not None]
        timeout = max(0.0, min(deadlines) - now) if deadlines else None
        events = sel.select(timeout)
        # Expired connections go first, even if a request is waiting on them.
        now = time.monotonic()
        for s, c in list(conns.items()):
            if c[3] is not None and c[3] <= now:
                close(s)
        for key, _ in events:
            kind, port, mode = key.data
            if kind == "stdin":
                if not sys.stdin.readline():
                    print(json.dumps({"seen": seen, "accepted": accepted}), flush=True)
                    return
                continue
            if kind == "listen":
                try:
                    s, _ = key.fileobj.accept()
                except BlockingIOError:
                    continue
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns[s] = [port, mode, b"", None]
                sel.register(s, selectors.EVENT_READ, ("conn", port, mode))
                accepted[port] += 1
                continue
            s = key.fileobj
            if s not in conns:
                continue  # closed above
            c = conns[s]
            try:
                data = s.recv(65536)
            except (ConnectionError, BlockingIOError):
                data = b""
            if not data:
                close(s)
                continue
            c[2] += data
            c[3] = None
            while True:
                end = c[2].find(b"\r\n\r\n")
                if end < 0:
                    break
                head = c[2][:end].decode("latin-1")
                length = 0
                rid = ""
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.lower() == "content-length":
                        length = int(value)
                    elif name.lower() == "x-probe-id":
                        rid = value.strip()
                if len(c[2]) < end + 4 + length:
                    break
                c[2] = c[2][end + 4 + length:]
                seen[port][rid] = seen[port].get(rid, 0) + 1
                extra = f"Keep-Alive: timeout={idle_ms // 1000}\r\n" if mode == "announce" else ""
                s.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{extra}\r\nok".encode())
                c[3] = time.monotonic() + idle


class Client:
    def __init__(self, port, host):
        self.port, self.host, self.sock, self.buf = port, host, None, b""

    def request(self, method, rid, body):
        try:
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.buf = b""
            head = f"{method} /probe HTTP/1.1\r\nHost: {self.host}\r\nX-Probe-Id: {rid}\r\n"
            if method == "POST":
                head += f"Content-Length: {len(body)}\r\n"
            self.sock.sendall(head.encode() + b"\r\n" + (body if method == "POST" else b""))
            while b"\r\n\r\n" not in self.buf:
                d = self.sock.recv(65536)
                if not d:
                    raise ConnectionError("closed")
                self.buf += d
            end = self.buf.find(b"\r\n\r\n")
            head = self.buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            while len(self.buf) < end + 4 + length:
                d = self.sock.recv(65536)
                if not d:
                    raise ConnectionError("closed")
                self.buf += d
            self.buf = self.buf[end + 4 + length:]
            return int(head.split(" ")[1])
        except (OSError, ValueError, IndexError):
            if self.sock is not None:
                self.sock.close()
            self.sock = None
            return 0


def run_group(name, port, host, args, results):
    """args.clients clients in rounds against one agent and one upstream port."""
    clients = [Client(port, host) for _ in range(args.clients)]
    body = b"b" * args.body
    bad = {"GET": 0, "POST": 0}
    rng = random.Random(f"{name}-{host}")
    # Warm the pool: one request per client, all at once.
    barrier_end = [0.0]
    lock = threading.Lock()

    def one(i, rnd, start):
        method = "GET" if (i + rnd) % 2 == 0 else "POST"
        with lock:
            offset = rng.uniform(-args.early, args.late) / 1000.0
        t = start + offset
        delay = t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        status = clients[i].request(method, f"{method}-{rnd}-{i}", body)
        with lock:
            if rnd >= 0 and status != 200:
                bad[method] += 1
            barrier_end[0] = max(barrier_end[0], time.monotonic())

    for rnd in range(-1, args.rounds):
        start = barrier_end[0] + args.idle / 1000.0 if rnd >= 0 else time.monotonic()
        threads = [threading.Thread(target=one, args=(i, rnd, start)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    results[(name, host)] = bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("baseline", nargs="?")
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--early", type=float, default=3.0)
    ap.add_argument("--late", type=float, default=1.0)
    ap.add_argument("--body", type=int, default=64)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--upstream", nargs="*")
    args = ap.parse_args()
    if args.upstream is not None:
        return upstream(args.idle, args.upstream)

    agents = [("agent", args.agent)] + ([("agent-base", args.baseline)] if args.baseline else [])
    procs = []
    work = tempfile.mkdtemp()
    try:
        ports = {}  # (agent name, mode) -> upstream port
        listeners = []
        for name, _ in agents:
            for mode in ("announce", "silent"):
                ports[(name, mode)] = free_port()
                listeners.append(f"{ports[(name, mode)]}:{mode}")
        up = subprocess.Popen([sys.executable, __file__, "x", "--idle", str(args.idle), "--upstream", *listeners],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(up)
        if up.stdout.readline().strip() != "ready":
            raise SystemExit("probe: upstream did not start")
        listen = {}
        for name, path in agents:
            routes = {"routes": [{"Hostname": f"{mode}.probe", "Port": ports[(name, mode)]}
                                 for mode in ("announce", "silent")]}
            db = os.path.join(work, f"{name}.json")
            with open(db, "w") as f:
                json.dump(routes, f)
            listen[name] = free_port()
            log = open(os.path.join(work, f"{name}.log"), "w")
            procs.append(subprocess.Popen([path, "-listen", f"127.0.0.1:{listen[name]}", "-db", db],
                                          stdout=log, stderr=log))
        for name, _ in agents:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", listen[name]), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
        results = {}
        threads = [threading.Thread(target=run_group, args=(name, listen[name], f"{mode}.probe", args, results))
                   for name, _ in agents for mode in ("announce", "silent")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out, _ = up.communicate("", timeout=30)
        stats = json.loads(out.strip().splitlines()[-1])
        n = args.rounds * args.clients // 2
        print(f"idle {args.idle} ms, offsets [-{args.early}, +{args.late}] ms, {args.rounds} rounds x "
              f"{args.clients} clients: {n} GET and {n} POST ({args.body}-byte body) per row")
        print(f"{'target':<12} {'upstream':<9} {'bad GET':>8} {'bad POST':>9} {'twice GET':>10} "
              f"{'twice POST':>11} {'upstream conns':>15}")
        for name, _ in agents:
            for mode in ("announce", "silent"):
                bad = results[(name, f"{mode}.probe")]
                seen = stats["seen"][str(ports[(name, mode)])]
                twice = {m: sum(1 for k, v in seen.items() if k.startswith(m) and v > 1) for m in ("GET", "POST")}
                conns = stats["accepted"][str(ports[(name, mode)])]
                print(f"{name:<12} {mode:<9} {bad['GET']:>8} {bad['POST']:>9} {twice['GET']:>10} "
                      f"{twice['POST']:>11} {conns:>15}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())
