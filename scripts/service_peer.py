#!/usr/bin/env python3
"""The peers of scripts/service_test.sh, run inside the test's container
(plain sockets: the container has only python3-minimal).

  service_peer.py upstream PORT
      An HTTP/1.1 upstream on 127.0.0.1:PORT: "200 ok" to every request,
      after 300 ms for a path under /slow, keep-alive as the agent asks.
  service_peer.py load PORT HOST STOPFILE
      Two client loops through 127.0.0.1:PORT (one of plain requests, one of
      /slow ones, which are in flight when a restart comes), a new
      connection per request, until STOPFILE exists. Then prints
      "ok=N refused=N reset=N failed=N" and the first failures.
  service_peer.py get PORT HOST TIMEOUT
      One request; prints "ok", "refused", "reset" or "failed: ...". Exits 0
      on "ok" only.
  service_peer.py tunnel PORT HOST STOPFILE
      A WebSocket-style tunnel through 127.0.0.1:PORT to the upstream, which
      echoes it: numbered lines, each checked as it comes back, until
      STOPFILE exists. Prints "ok lines=N" (exit 0), "ended lines=N" when
      the tunnel closed (exit 3), or "failed: ..." (exit 1).
"""

import socket
import sys
import threading
import time

RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nok\n"


def serve_upstream(conn):
    with conn:
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            if b"\r\nupgrade: websocket" in head.lower():
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
                echo(conn, buf)
                return
            if head.split(b" ", 2)[1].startswith(b"/slow"):
                time.sleep(0.3)
            conn.sendall(RESPONSE)


def echo(conn, first):
    """Sends back every byte until the client's end, then ends too."""
    data = first
    while True:
        if data:
            conn.sendall(data)
        data = conn.recv(65536)
        if not data:
            conn.shutdown(socket.SHUT_WR)
            return


def tunnel(port, host, stopfile):
    req = f"GET /ws HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n".encode()
    sent = 0
    try:
        # A restart holds the echo for a moment: a read waits up to 20 s.
        with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
            conn.sendall(req)
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    print("failed: no switch")
                    sys.exit(1)
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 101 "):
                print(f"failed: {head.splitlines()[0]!r}")
                sys.exit(1)
            while True:
                try:
                    open(stopfile).close()
                    break
                except FileNotFoundError:
                    pass
                line = f"line {sent}\n".encode()
                # The agent's end of the tunnel may close with a reset (a
                # process that exits with unread bytes in a socket resets
                # it): an end all the same.
                try:
                    conn.sendall(line)
                    while b"\n" not in buf:
                        data = conn.recv(65536)
                        if not data:
                            raise ConnectionResetError("closed")
                        buf += data
                except (ConnectionResetError, BrokenPipeError) as e:
                    print(f"ended lines={sent}: {e!r}")
                    sys.exit(3)
                got, buf = buf.split(b"\n", 1)
                if got + b"\n" != line:
                    print(f"failed: sent {line!r}, got {got!r}")
                    sys.exit(1)
                sent += 1
                time.sleep(0.01)
    except OSError as e:
        print(f"failed after {sent} lines: {e!r}")
        sys.exit(1)
    print(f"ok lines={sent}")


def upstream(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(512)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_upstream, args=(conn,), daemon=True).start()


def get(port, host, path, timeout):
    """One request on a new connection: "ok", "refused", "reset" or "failed: why"."""
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(req)
            resp = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                resp += data
    except ConnectionRefusedError:
        return "refused"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except OSError as e:
        return f"failed: {e!r}"
    if not resp:
        return "reset"
    status = resp.split(b"\r\n", 1)[0]
    if status.startswith(b"HTTP/1.1 200 ") and resp.endswith(b"\r\n\r\nok\n"):
        return "ok"
    return f"failed: {status.decode(errors='replace')!r}"


def load(port, host, stopfile):
    counts = {"ok": 0, "refused": 0, "reset": 0, "failed": 0}
    firsts = []
    lock = threading.Lock()
    done = threading.Event()

    def loop(path):
        while not done.is_set():
            result = get(port, host, path, 10)
            kind = result.split(":", 1)[0]
            with lock:
                counts[kind] += 1
                if kind != "ok" and len(firsts) < 5:
                    firsts.append(f"{time.strftime('%H:%M:%S')} {path} {result}")

    threads = [threading.Thread(target=loop, args=(p,)) for p in ("/", "/slow")]
    for t in threads:
        t.start()
    while True:
        try:
            open(stopfile).close()
            break
        except FileNotFoundError:
            time.sleep(0.05)
    done.set()
    for t in threads:
        t.join()
    print(" ".join(f"{k}={v}" for k, v in counts.items()))
    for line in firsts:
        print("  " + line)


def main():
    mode = sys.argv[1]
    if mode == "upstream":
        upstream(int(sys.argv[2]))
    elif mode == "load":
        load(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "tunnel":
        tunnel(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "get":
        result = get(int(sys.argv[2]), sys.argv[3], "/", float(sys.argv[4]))
        print(result)
        sys.exit(0 if result == "ok" else 1)
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
