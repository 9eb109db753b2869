"""Memory per idle client connection of a running proxy.

    python3 bench/idle_memory.py PID PORT [CONNECTIONS]

Opens CONNECTIONS (default 1000) connections to 127.0.0.1:PORT, sends one
GET /100b (Host: bench.example) on each and reads its response, then holds
them all idle for 2.5 s; prints the RSS (process and children, from /proc) before and
after, and the difference per connection. The connections close on exit.
"""
import os
import resource
import socket
import sys
import time


def rss_kib(pid):
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    time.sleep(1)
    before = rss_kib(pid)
    req = b"GET /100b HTTP/1.1\r\nHost: bench.example\r\n\r\n"
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        got = b""
        while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 100:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        conns.append(s)
    # Idle for a while: past the second after which the agent gives up an
    # idle connection's read buffer.
    time.sleep(2.5)
    after = rss_kib(pid)
    print(f"rss before {before} KiB, with {n} idle connections {after} KiB, "
          f"{(after - before) * 1024 / n:.0f} bytes per connection")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
