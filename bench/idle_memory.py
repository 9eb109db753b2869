"""Memory per idle client connection of a running proxy.

    python3 bench/idle_memory.py PID PORT [CONNECTIONS]

Opens CONNECTIONS (default 1000) connections to 127.0.0.1:PORT, sends one
GET /100b (Host: bench.example) on each and reads its response, then holds
them all idle for 2.5 s; prints the RSS (process and children, from /proc) before and
after, and the difference per connection. The connections close on exit.

RSS counts what the heap once grew to: a buffer that an idle connection gives back stays
in it until the allocator returns the page. With the proxy started under
bench/alloc_count.c (LD_PRELOAD) and ALLOC_COUNT_OUT set to the same file here, the heap
bytes live before and after are printed as well: what each idle connection holds.
"""
import os
import resource
import signal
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


def live_heap(pid):
    """Heap bytes the process holds, from bench/alloc_count.c; None without it."""
    path = os.environ.get("ALLOC_COUNT_OUT")
    if not path:
        return None
    os.kill(pid, signal.SIGUSR2)
    time.sleep(0.3)
    with open(path) as f:
        for line in f:
            if line.startswith("live "):
                return int(line.split()[1])
    return None


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    time.sleep(1)
    before = rss_kib(pid)
    live_before = live_heap(pid)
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
    # Idle for a while: past the second after which a kept-alive connection
    # of the agent parks, giving up its buffers and its coroutine.
    time.sleep(2.5)
    after = rss_kib(pid)
    live_after = live_heap(pid)
    print(f"rss before {before} KiB, with {n} idle connections {after} KiB, "
          f"{(after - before) * 1024 / n:.0f} bytes per connection")
    if live_before is not None and live_after is not None:
        print(f"heap live before {live_before} B, with {n} idle connections {live_after} B, "
              f"{(live_after - live_before) / n:.0f} bytes per connection")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
