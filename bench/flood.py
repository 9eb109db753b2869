"""Hostile-client floods against a running agent, with its peak memory.

Usage:
  python3 bench/flood.py AGENT [--seconds N] [--only FLOOD,...]

Starts AGENT on a listening socket bound here and handed over as descriptor
3 (socket activation), with routes to small upstreams of its own, then
runs each flood for --seconds (default 20), one at a time, from one client
connection (reconnecting whenever the agent closes it) unless said:

  chunk-line   a chunked POST whose chunk-size line never ends ("1;aaaa...")
  trailer      a chunked POST whose trailer section never ends
  pipeline     one request to a slow upstream path, then requests sent
               behind it without end
  stalled-body a POST that declares 1 GiB and stops after a few bytes
  stalled-read a GET of a 1 GiB response that the client never reads
  tiny-fields  100 clients at once, each sending 1 MiB heads of 200 000
               fields "a:b" one after another
  upstream-heads  ten clients at once, each asking one of ten upstreams for
               a response whose head is 10 MiB of fields "a:b"

Meanwhile a probe client sends a GET every 100 ms and counts the answers
that are not 200. For each flood it prints the agent's peak RSS (VmHWM,
started over for each flood) before and after, the growth, the bytes the
flood got the agent to take (or the statuses its clients got), the probe's
counts, and how long after the flood the agent's RSS took to come back to
within 32 MiB of what it was before ("-" if not within 10 s).
The first line names the agent that ran (its real path and modification
time): a path relative to another checkout may name an older build.
Exits non-zero when a flood grew the peak by more than its bound (16 MiB;
256 MiB for the two floods of long heads, which the agent holds within its
head budget), RSS did not come back, or the probe saw a failure.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20


def listener():
    """A listening socket on a port of its own. Bound here and kept, never
    released and bound again: another process could take a port given up
    for a moment, and the floods would then go to it."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1024)
    return ls


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def hwm_kib(pid):
    return status_kib(pid, "VmHWM")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


# A response head of 10 MiB (the transport's limit) made of tiny fields.
TINY_RESPONSE = (
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + b"a:b\r\n" * ((10 * MIB - 64) // 5) + b"\r\nok"
)


class Upstream(threading.Thread):
    """/slow answers after 500 ms, /big streams 1 GiB, /tiny-head answers
    with a 10 MiB head of tiny fields, anything else "ok"."""

    def __init__(self):
        super().__init__(daemon=True)
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(256)
        self.port = self.ls.getsockname()[1]

    def run(self):
        while True:
            c, _ = self.ls.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                line = head.split(b"\r\n", 1)[0]
                # Bodies are not read: these requests carry none the upstream needs.
                if b" /slow" in line:
                    time.sleep(0.5)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")
                elif b" /tiny-head" in line:
                    c.sendall(TINY_RESPONSE)
                elif b" /big" in line:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 30))
                    block = b"x" * 65536
                    for _ in range((1 << 30) // len(block)):
                        c.sendall(block)
                    return
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass
        finally:
            c.close()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(2)
    return s


def flood(port, head, unit, stop):
    """Sends head, then unit without end; reconnects when the agent closes."""
    sent = 0
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(head)
            block = unit * max(1, 16384 // len(unit))
            while not stop.is_set():
                try:
                    sent += s.send(block)
                except socket.timeout:
                    pass  # the agent stopped reading: keep the pressure on
        except OSError:
            time.sleep(0.01)
    return sent


def hold(port, request, stop):
    """Sends request and then nothing, reading nothing; reconnects on close."""
    conns = 0
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(request)
            conns += 1
            while not stop.is_set():
                time.sleep(0.1)
                # A closed connection shows as readable with nothing to read.
                s.setblocking(False)
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    break
        except OSError:
            time.sleep(0.01)
    return conns


def heads(port, requests, stop):
    """One client per request, each sending it and reading the answer until
    the agent closes, again and again; the statuses they got."""
    statuses = {}
    lock = threading.Lock()

    def client(request):
        while not stop.is_set():
            try:
                s = connect(port)
                s.settimeout(10)
                s.sendall(request)
                first = s.recv(12)
                while s.recv(1 << 20):
                    pass
                s.close()
                status = first[9:12].decode() or "closed"
            except OSError:
                status = "error"
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=client, args=(r,)) for r in requests]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return " ".join(f"{k}:{v}" for k, v in sorted(statuses.items()))


def probe(port, stop, counts):
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"GET /probe HTTP/1.1\r\nHost: flood.example\r\nConnection: close\r\n\r\n")
            r = b""
            while True:
                d = s.recv(4096)
                if not d:
                    break
                r += d
            s.close()
            counts["ok" if r.startswith(b"HTTP/1.1 200") else "bad"] += 1
        except OSError:
            counts["bad"] += 1
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--only", help="the floods to run, comma-separated (default: all)")
    args = ap.parse_args()

    up = Upstream()
    up.start()
    tens = [Upstream() for _ in range(10)]
    for u in tens:
        u.start()
    routes = [("flood.example", up.port)] + [(f"u{i}.example", u.port) for i, u in enumerate(tens)]
    tmp = tempfile.mkdtemp(prefix="agent-flood-")
    with open(os.path.join(tmp, "routes.json"), "w") as f:
        f.write('{"routes": [%s]}' % ", ".join('{"Hostname": "%s", "Port": %d}' % r for r in routes))
    ls = listener()
    port = ls.getsockname()[1]
    binary = os.path.realpath(args.agent)
    built = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(os.stat(binary).st_mtime))
    print(f"agent {binary} (modified {built}), listening on 127.0.0.1:{port}, log {tmp}/agent.log")

    # The listener becomes descriptor 3 of the agent, named for its process
    # id: a shell that execs the agent keeps its own id.
    fd = ls.fileno()
    move = "" if fd == 3 else f"3<&{fd} {fd}<&-"
    agent = subprocess.Popen(
        [
            "bash",
            "-c",
            f'export LISTEN_FDS=1 LISTEN_PID=$$; exec "$0" "$@" {move}',
            args.agent,
            "-listen",
            f"127.0.0.1:{port}",
            "-db",
            os.path.join(tmp, "routes.json"),
        ],
        stderr=open(os.path.join(tmp, "agent.log"), "w"),
        pass_fds=(fd,),
    )
    ls.close()
    try:
        # The listener takes connections before the agent runs: wait for an answer.
        for _ in range(100):
            try:
                s = connect(port)
                s.sendall(b"GET /probe HTTP/1.1\r\nHost: flood.example\r\nConnection: close\r\n\r\n")
                if s.recv(12).startswith(b"HTTP/1.1 200"):
                    s.close()
                    break
                s.close()
            except OSError:
                pass
            if agent.poll() is not None:
                break
            time.sleep(0.05)
        else:
            agent.poll()
        if agent.returncode is not None:
            sys.exit(f"agent exited at start (status {agent.returncode}): see {tmp}/agent.log")
        post = b"POST /up HTTP/1.1\r\nHost: flood.example\r\nTransfer-Encoding: chunked\r\n\r\n"
        get = b"GET / HTTP/1.1\r\nHost: flood.example\r\n\r\n"
        tiny_head = b"GET / HTTP/1.1\r\nHost: flood.example\r\nConnection: close\r\n" + b"a:b\r\n" * 200000 + b"\r\n"
        tiny_asks = [b"GET /tiny-head HTTP/1.1\r\nHost: u%d.example\r\nConnection: close\r\n\r\n" % i for i in range(10)]
        floods = [
            ("chunk-line", lambda stop: flood(port, post + b"1;", b"a", stop), "bytes sent", 16),
            ("trailer", lambda stop: flood(port, post + b"0\r\nX-A: ", b"v", stop), "bytes sent", 16),
            (
                "pipeline",
                lambda stop: flood(port, b"GET /slow HTTP/1.1\r\nHost: flood.example\r\n\r\n", get, stop),
                "bytes sent",
                16,
            ),
            (
                "stalled-body",
                lambda stop: hold(
                    port,
                    b"POST /up HTTP/1.1\r\nHost: flood.example\r\nContent-Length: %d\r\n\r\nabc" % (1 << 30),
                    stop,
                ),
                "connections",
                16,
            ),
            (
                "stalled-read",
                lambda stop: hold(port, b"GET /big HTTP/1.1\r\nHost: flood.example\r\n\r\n", stop),
                "connections",
                16,
            ),
            ("tiny-fields", lambda stop: heads(port, [tiny_head] * 100, stop), "", 256),
            ("upstream-heads", lambda stop: heads(port, tiny_asks, stop), "", 256),
        ]
        failed = False
        print(
            f"{'flood':<16}{'peak before':>14}{'peak after':>14}{'growth':>10}  {'amount':<30}"
            f"{'probe ok/bad':<14}RSS back"
        )
        if args.only:
            floods = [f for f in floods if f[0] in args.only.split(",")]
        for name, run, unit, bound in floods:
            # Each flood's peak on its own: the kernel starts the peak over.
            with open(f"/proc/{agent.pid}/clear_refs", "w") as f:
                f.write("5")
            before = hwm_kib(agent.pid)
            rss_before = rss_kib(agent.pid)
            stop = threading.Event()
            counts = {"ok": 0, "bad": 0}
            p = threading.Thread(target=probe, args=(port, stop, counts))
            p.start()
            result = {}
            t = threading.Thread(target=lambda: result.update(n=run(stop)))
            t.start()
            time.sleep(args.seconds)
            stop.set()
            t.join()
            p.join()
            after = hwm_kib(agent.pid)
            growth = (after - before) / 1024
            ended = time.monotonic()
            back = None
            while time.monotonic() - ended < 10:
                if rss_kib(agent.pid) <= rss_before + 32 * 1024:
                    back = time.monotonic() - ended
                    break
                time.sleep(0.1)
            print(
                f"{name:<16}{before / 1024:>11.1f} MiB{after / 1024:>11.1f} MiB{growth:>7.1f} MiB  "
                f"{(str(result.get('n')) + ' ' + unit).strip():<30}{str(counts['ok']) + '/' + str(counts['bad']):<14}"
                f"{'-' if back is None else f'{back:.1f} s'}"
            )
            if growth >= bound or back is None or counts["bad"] > 0 or counts["ok"] == 0:
                failed = True
        if agent.poll() is not None:
            print("agent exited", file=sys.stderr)
            failed = True
        sys.exit(1 if failed else 0)
    finally:
        agent.terminate()
        agent.wait(timeout=20)


if __name__ == "__main__":
    main()
