"""Hostile-client floods against a running agent, with its peak memory.

Usage:
  python3 bench/flood.py AGENT [--seconds N]

Starts AGENT on a free port with one route to a small upstream of its own,
then runs each flood for --seconds (default 20), one at a time, from one
client connection (reconnecting whenever the agent closes it):

  chunk-line   a chunked POST whose chunk-size line never ends ("1;aaaa...")
  trailer      a chunked POST whose trailer section never ends
  pipeline     one request to a slow upstream path, then requests sent
               behind it without end
  stalled-body a POST that declares 1 GiB and stops after a few bytes
  stalled-read a GET of a 1 GiB response that the client never reads

Meanwhile a probe client sends a GET every 100 ms and counts the answers
that are not 200. For each flood it prints the agent's peak RSS (VmHWM)
before and after, the growth, the bytes the flood got the agent to take,
and the probe's counts. Exits non-zero when a flood grew the peak by 16 MiB
or more, or the probe saw a failure.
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Upstream(threading.Thread):
    """/slow answers after 500 ms, /big streams 1 GiB, anything else "ok"."""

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
    args = ap.parse_args()

    up = Upstream()
    up.start()
    tmp = tempfile.mkdtemp(prefix="agent-flood-")
    with open(os.path.join(tmp, "routes.json"), "w") as f:
        f.write('{"routes": [{"Hostname": "flood.example", "Port": %d}]}' % up.port)
    port = free_port()
    agent = subprocess.Popen(
        [args.agent, "-listen", f"127.0.0.1:{port}", "-db", os.path.join(tmp, "routes.json")],
        stderr=open(os.path.join(tmp, "agent.log"), "w"),
    )
    try:
        for _ in range(100):
            try:
                connect(port).close()
                break
            except OSError:
                time.sleep(0.05)
        post = b"POST /up HTTP/1.1\r\nHost: flood.example\r\nTransfer-Encoding: chunked\r\n\r\n"
        get = b"GET / HTTP/1.1\r\nHost: flood.example\r\n\r\n"
        floods = [
            ("chunk-line", lambda stop: flood(port, post + b"1;", b"a", stop), "bytes sent"),
            ("trailer", lambda stop: flood(port, post + b"0\r\nX-A: ", b"v", stop), "bytes sent"),
            (
                "pipeline",
                lambda stop: flood(port, b"GET /slow HTTP/1.1\r\nHost: flood.example\r\n\r\n", get, stop),
                "bytes sent",
            ),
            (
                "stalled-body",
                lambda stop: hold(
                    port,
                    b"POST /up HTTP/1.1\r\nHost: flood.example\r\nContent-Length: %d\r\n\r\nabc" % (1 << 30),
                    stop,
                ),
                "connections",
            ),
            (
                "stalled-read",
                lambda stop: hold(port, b"GET /big HTTP/1.1\r\nHost: flood.example\r\n\r\n", stop),
                "connections",
            ),
        ]
        failed = False
        print(f"{'flood':<14}{'peak before':>14}{'peak after':>14}{'growth':>10}  {'amount':<26}probe ok/bad")
        for name, run, unit in floods:
            before = hwm_kib(agent.pid)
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
            print(
                f"{name:<14}{before / 1024:>11.1f} MiB{after / 1024:>11.1f} MiB{growth:>7.1f} MiB  "
                f"{str(result.get('n')) + ' ' + unit:<26}{counts['ok']}/{counts['bad']}"
            )
            if growth >= 16 or counts["bad"] > 0 or counts["ok"] == 0:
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
