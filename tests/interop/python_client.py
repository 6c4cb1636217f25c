#!/usr/bin/python3
"""The gateway against Python's `websockets` (Debian's python3-websockets).

    python_client.py ws://127.0.0.1:PORT/rpc

Handshake, the calls of cases.json sent back to back and paired by id (each
reply compared byte for byte), a binary request, a large message, a ping that
must come back as its pong, an idle spell kept alive by the gateway's own
pings, and a clean close whose code must come back. Prints one "ok" line per
check; exits 1 at the first failure.
"""
import asyncio
import json
import os
import re
import ssl
import sys

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
STEP = 10  # seconds any single wait may take
IDLE = float(os.environ.get("INTEROP_IDLE", "5"))  # seconds of silence the gateway's pings must bridge


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def ok(what):
    print(f"ok - {what}", flush=True)


def id_key(envelope_text):
    """The reply's id in a form fit for pairing (1.50 and 1.5 are one id)."""
    return json.dumps(json.loads(envelope_text).get("id"), sort_keys=True)


def request_id_key(text):
    env = json.loads(text)
    ids = [v for k, v in env.items() if k.lower() == "id"]
    return json.dumps(ids[-1] if ids else None, sort_keys=True)


async def recv_text(ws):
    msg = await asyncio.wait_for(ws.recv(), STEP)
    check(isinstance(msg, str), f"reply is a text message, got {type(msg).__name__}")
    return msg


async def call(ws, text):
    await ws.send(text)
    return await recv_text(ws)


async def run(url):
    with open(os.path.join(HERE, "cases.json"), encoding="utf-8") as f:
        cases = json.load(f)["calls"]

    # ping_interval=None: no pings of our own, so the idle spell below lives on
    # the gateway's pings alone.
    # wss://: the gateway's certificate is the test CA's (INTEROP_CA).
    tls = ssl.create_default_context(cafile=os.environ["INTEROP_CA"]) if url.startswith("wss:") else None
    async with websockets.connect(url, open_timeout=STEP, close_timeout=STEP,
                                  ping_interval=None, max_size=1 << 20, ssl=tls) as ws:
        check(ws.open, "connection open")
        check(ws.subprotocol is None, f"no subprotocol chosen, got {ws.subprotocol!r}")
        ok(f"handshake with {url} (websockets {websockets.__version__})")

        # All calls at once; replies paired by id, whatever their order.
        expected = {}
        for c in cases:
            key = request_id_key(c["send"])
            check(key not in expected, f"cases.json: id {key} used twice")
            expected[key] = c
        for c in cases:
            await ws.send(c["send"])
        replies = {}
        for _ in cases:
            text = await recv_text(ws)
            key = id_key(text)
            check(key in expected, f"reply for an id that was never sent: {text}")
            check(key not in replies, f"second reply for id {key}: {text}")
            replies[key] = text
        for key, c in expected.items():
            got = replies[key]
            if "expect" in c:
                check(got == c["expect"], f"reply to {c['send']}\n  got  {got}\n  want {c['expect']}")
            else:
                check(re.search(c["pattern"], got), f"reply to {c['send']}\n  got  {got}\n  want /{c['pattern']}/")
        ok(f"{len(cases)} pipelined calls, each answered once with the exact reply")

        # A request in a binary message still gets a text reply.
        got = await call(ws, b'{"protocol":"jsonrpc","id":"bin","body":{"method":"Echo.say","params":["binary"]}}')
        check(got == '{"protocol":"jsonrpc","id":"bin","body":{"result":"binary"}}', f"binary request: {got}")
        ok("binary request, text reply")

        # A message and a reply beyond 65535 bytes (64-bit frame lengths both ways).
        big = "y" * 70000
        got = await call(ws, json.dumps({"protocol": "jsonrpc", "id": "big",
                                         "body": {"method": "Echo.say", "params": [big]}}))
        check(got == '{"protocol":"jsonrpc","id":"big","body":{"result":"' + big + '"}}',
              f"large echo: {len(got)} bytes back")
        ok("70000-byte call echoed whole")

        # Our ping: websockets resolves the waiter only for the pong with this payload.
        waiter = await ws.ping(b"interop-py")
        await asyncio.wait_for(waiter, STEP)
        ok("ping answered by a pong with the same payload")

        # Silence longer than the gateway's read time limit: only its pings,
        # answered by websockets on its own, keep the connection open.
        await asyncio.sleep(IDLE)
        got = await call(ws, '{"protocol":"jsonrpc","id":"after-idle","body":{"method":"Echo.say","params":["still here"]}}')
        check(got == '{"protocol":"jsonrpc","id":"after-idle","body":{"result":"still here"}}', f"after idle: {got}")
        ok(f"still served after {IDLE:g} s idle (gateway pings answered)")

        await asyncio.wait_for(ws.close(code=1000, reason="bye"), STEP)
        check(ws.close_code == 1000, f"close code echoed, got {ws.close_code}")
        check(ws.close_reason == "", f"close echo carries no text, got {ws.close_reason!r}")
        await asyncio.wait_for(ws.wait_closed(), STEP)
        ok("close 1000 answered with close 1000, connection ended")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: python_client.py ws://HOST:PORT/rpc")
    try:
        asyncio.run(asyncio.wait_for(run(sys.argv[1]), 80))
    except Failure as e:
        print(f"FAIL - {e}", flush=True)
        sys.exit(1)
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        print(f"FAIL - {type(e).__name__}: {e}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
