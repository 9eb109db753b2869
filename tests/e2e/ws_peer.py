"""WebSocket peer for the end-to-end tunnel test.

server PORT: echoes every message back until the client closes.
client PROXY_PORT HOST: connects through the proxy, exchanges a text and a
binary message, closes cleanly and exits 0 when all matched.
"""
import asyncio
import sys

import websockets


async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)


async def serve(port):
    async with websockets.serve(echo, "127.0.0.1", port):
        print("ready", flush=True)
        await asyncio.Future()


async def client(proxy_port, host):
    # The URI gives the Host field; host= and port= aim the connection at the proxy.
    uri = f"ws://{host}/chat"
    async with websockets.connect(uri, host="127.0.0.1", port=proxy_port, open_timeout=10) as ws:
        await ws.send("hello through the tunnel")
        assert await asyncio.wait_for(ws.recv(), 10) == "hello through the tunnel"
        blob = bytes(range(256)) * 300
        await ws.send(blob)
        assert await asyncio.wait_for(ws.recv(), 10) == blob
        await ws.close()
        assert ws.close_code == 1000, ws.close_code
    print("ok", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve(int(sys.argv[2])))
    else:
        asyncio.run(client(int(sys.argv[2]), sys.argv[3]))
