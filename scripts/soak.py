"""Soak load for the agent: WebSocket tunnels opened and closed in a loop.

Usage: soak.py PROXY_PORT HOST SECONDS
Prints "tunnels ok=N failed=M" and exits non-zero when any failed.
"""
import asyncio
import sys
import time

import websockets


async def worker(port, host, until, counts):
    while time.monotonic() < until:
        try:
            async with websockets.connect(f"ws://{host}/soak", host="127.0.0.1", port=port,
                                          open_timeout=10, close_timeout=10) as ws:
                for i in range(5):
                    msg = f"message {i}"
                    await ws.send(msg)
                    if await asyncio.wait_for(ws.recv(), 10) != msg:
                        raise RuntimeError("echo mismatch")
            counts["ok"] += 1
        except Exception as e:  # any failure counts; the summary says how many
            counts["failed"] += 1
            counts["last"] = repr(e)


async def main(port, host, seconds):
    counts = {"ok": 0, "failed": 0, "last": ""}
    until = time.monotonic() + seconds
    await asyncio.gather(*(worker(port, host, until, counts) for _ in range(8)))
    print(f"tunnels ok={counts['ok']} failed={counts['failed']} {counts['last']}", flush=True)
    return 1 if counts["failed"] or not counts["ok"] else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]))))
