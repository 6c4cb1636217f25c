#!/usr/bin/python3
"""The real gateway in front of a backend nobody here wrote, driven over WebSocket.

    check.py --gateway BIN --backend python|node --descriptors FILE --proto-dir DIR

Starts the gateway against a loopback port where nothing listens yet, then:
  - a call while the backend is down: 14 "grpc: the connection is unavailable";
  - the backend starts: calls recover;
  - a table of calls whose replies are compared byte for byte: results,
    errors with data.code/message/details, the 4 MiB limits in both
    directions, replies that are not a valid ServerOutput;
  - a graceful stop of the backend under load: every call the backend began
    ends with its result, every other call gets a reply (refused with 14, or
    1 where the backend reset it);
  - a call while it is down again, and recovery after it starts again;
  - a call's context: the body's "meta" reaching the backend (names not in
    gRpc.ForwardCallMeta dropped), the deadline of gRpc.CallTimeout seen by
    the backend, a body's "timeout" ending a sleeping call with 4 "deadline
    exceeded" while the backend sees it cancelled and the connection goes on,
    and a call cancelled when its client's connection closes.

Cases known to fail with today's backend client carry a tag; the tags named
in GW_BACKENDS_XFAIL (comma-separated) are expected to fail: such a case
that fails prints "xfail", one that passes counts as a failure ("XPASS"), so
that the list is emptied when the client is fixed. Prints one line per check
and "N passed, N failed" at the end; exits 1 when anything failed.
"""
import argparse
import asyncio
import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
STEP = 30  # seconds any single wait may take
LIMIT = 4194304  # the gateway's backend message limit, both directions
XFAIL = {t for t in os.environ.get("GW_BACKENDS_XFAIL", "").split(",") if t}

UNAVAILABLE = "grpc: the connection is unavailable"
FORWARD_CALL_META = ["X-Request-Id", "authorization", "x-a"]  # letter case ignored
# The upgrade request's headers sent with every call of its connection (letter case ignored).
FORWARD_HEADERS = ["Cookie", "x-forwarded-for", "X-Request-Id", "x-tenant"]
# What a connection that sends none of them forwards: the client's address, as a proxy would.
PEER = ("x-forwarded-for", "127.0.0.1")
CALL_TIMEOUT = 120  # seconds: longer than any call here, so every call carries a deadline
# What a sanitizer writes when it reports anything.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:")
CODE_NAMES = {4: "DeadlineExceeded", 5: "NotFound", 7: "PermissionDenied", 8: "ResourceExhausted", 9: "FailedPrecondition",
              10: "Aborted", 13: "Internal", 14: "Unavailable"}


def result_reply(rid, result):
    body = "{}" if result == "" else '{"result":' + json.dumps(result, ensure_ascii=False) + "}"
    return f'{{"protocol":"jsonrpc","id":{rid},"body":{body}}}'


def error_reply(rid, code, message, details=None):
    data = {"code": code, "message": message}
    if details is not None:
        data["details"] = details
    return (f'{{"protocol":"jsonrpc","id":{rid},"error":{{"code":-32000,"message":'
            f'{json.dumps(f"rpc error: code = {CODE_NAMES[code]} desc = {message}", ensure_ascii=False)},'
            f'"data":{json.dumps(data, ensure_ascii=False, separators=(",", ":"))}}},"body":null}}')


def envelope(rid, method, params):
    return json.dumps({"protocol": "jsonrpc", "id": rid, "body": {"method": method, "params": params}},
                      ensure_ascii=False)


def request_size(target, method, params):
    """The encoded size of a ServerInput (an empty target or method is not sent)."""
    def field(text):
        n = len(text.encode())
        return 1 + len(bytes(_varint(n))) + n
    return sum(field(t) for t in (target, method) if t) + sum(field(p) for p in params)


def _varint(n):
    while True:
        b = n & 0x7F
        n >>= 7
        if not n:
            yield b
            return
        yield b | 0x80


# Replies that are not a valid ServerOutput: a failed call with status 13, never a success.
def decode_failure(rid):
    desc = "grpc: failed to decode the reply message"
    return ('{"protocol":"jsonrpc","id":%d,"error":{"code":-32000,"message":'
            '"rpc error: code = Internal desc = %s","data":{"code":13,"message":"%s"}},'
            '"body":null}' % (rid, desc, desc))


def cases():
    big_in = "y" * (LIMIT - 16)  # 6 bytes of target, 5 of method, 5 of the param's tag and length
    too_big_in = "y" * LIMIT
    assert request_size("Echo", "say", [big_in]) == LIMIT
    msg = "sensor 7 is offline: 50% done, é✓ \"quoted\""
    # (name, method, params, expected reply text or pattern, tag)
    return [
        ("echo", "Echo.say", ["hello", "world"], result_reply(1, "hello world"), None),
        ("empty result", "Echo.say", [], result_reply(1, ""), None),
        ("status with details", "Status.fail",
         ["9", msg, "type.googleapis.com/google.rpc.ErrorInfo", "0102ff"],
         error_reply(1, 9, msg, [{"type_url": "type.googleapis.com/google.rpc.ErrorInfo",
                                  "value": base64.b64encode(b"\x01\x02\xff").decode()}]), None),
        ("trailers-only status", "Status.fail", ["5", "no such sensor"],
         error_reply(1, 5, "no such sensor"), None),
        ("status after headers", "Status.afterHeaders", ["10", "conflict after headers"],
         error_reply(1, 10, "conflict after headers"), None),
        # Details that are not a google.rpc.Status: a clear status, never a
        # success (today: the backend's code and message, without details).
        ("details not a Status", "Status.badDetails", ["7", "denied"],
         re.compile(r'\{"protocol":"jsonrpc","id":1,"error":\{"code":-32000,"message":'
                    r'"rpc error: code = (?:PermissionDenied|Internal) desc = [^"]+","data":'
                    r'\{"code":(?:7|13),"message":"[^"]+"\}\},"body":null\}$'), None),
        ("unknown target", "Nope.x", [], error_reply(1, 5, "no such target"), None),
        ("reply of exactly the limit", "Big.reply", [str(LIMIT)], result_reply(1, "x" * (LIMIT - 5)), None),
        ("reply one byte over the limit", "Big.reply", [str(LIMIT + 1)],
         error_reply(1, 8, f"grpc: received message larger than max ({LIMIT + 1} vs. {LIMIT})"), None),
        ("request of exactly the limit", "Echo.say", [big_in], result_reply(1, big_in), None),
        ("request over the limit", "Echo.say", [too_big_in],
         error_reply(1, 8, "grpc: trying to send message larger than max "
                     f"({request_size('Echo', 'say', [too_big_in])} vs. {LIMIT})"), None),
        ("usable after the limits", "Echo.say", ["still", "here"], result_reply(1, "still here"), None),
        ("slow call", "Clock.sleep", ["200"], result_reply(1, "slept 200 ms"), None),
        ("raw reply with an unknown field", "Raw.reply", ["0a026869f80101"], result_reply(1, "hi"), None),
        # A result that is not valid UTF-8 passes, its bad byte escaped as U+FFFD.
        ("raw reply: result not valid UTF-8", "Raw.reply", ["0a03ff6869"],
         r'{"protocol":"jsonrpc","id":1,"body":{"result":"\ufffdhi"}}', None),
        # Replies whose bytes do not decode as a ServerOutput.
        ("raw reply: length past the end", "Raw.reply", ["0affffff0f"], decode_failure(1), "decode"),
        ("raw reply: truncated field", "Raw.reply", ["0a05686921"], decode_failure(1), "decode"),
        ("raw reply: invalid wire type", "Raw.reply", ["0f00"], decode_failure(1), "decode"),
        ("raw reply: bad varint", "Raw.reply", ["08ffffffffffffffffffff01"], decode_failure(1), "decode"),
        ("usable after bad replies", "Echo.say", ["after"], result_reply(1, "after"), None),
    ]


class Report:
    def __init__(self, label):
        self.label = label
        self.passed = 0
        self.failed = 0

    def check(self, name, good, detail="", tag=None):
        expected_failure = tag is not None and tag in XFAIL
        if good and not expected_failure:
            self.passed += 1
            print(f"ok - {self.label}: {name}", flush=True)
        elif good:
            self.failed += 1
            print(f"XPASS - {self.label}: {name} (tag {tag!r}: passes now; drop it from GW_BACKENDS_XFAIL)",
                  flush=True)
        elif expected_failure:
            self.passed += 1
            print(f"xfail - {self.label}: {name} (tag {tag!r}, known to fail today): {detail}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL - {self.label}: {name}: {detail}", flush=True)
        return good


def short(text, n=300):
    return text if len(text) <= n else f"{text[:n]}... ({len(text)} chars)"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def wait_until(seconds, cond, step=0.1):
    deadline = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class Backend:
    """One backend process; its stdout lines are collected as they come."""

    LIFE = 300  # seconds: a life limit of its own, so that nothing outlives a runner that is itself killed
    STDIN = subprocess.DEVNULL

    def __init__(self, kind, port, args, log_dir):
        self.kind = kind
        self.port = port
        self.args = args
        self.log_dir = log_dir
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()

    def command(self):
        if self.kind == "python":
            return ["/usr/bin/python3", os.path.join(HERE, "python_backend.py"), "--port", str(self.port),
                    "--descriptors", self.args.descriptors]
        return ["node", os.path.join(HERE, "node_backend.js"), "--port", str(self.port),
                "--proto-dir", self.args.proto_dir]

    def start(self):
        self.lines = []
        err = open(os.path.join(self.log_dir, f"backend-{self.kind}.log"), "ab")
        self.proc = subprocess.Popen(["timeout", "-k", "5", str(self.LIFE)] + self.command(),
                                     stdout=subprocess.PIPE, stderr=err, stdin=self.STDIN)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        return self.wait_ready()

    def wait_ready(self):
        return wait_until(20, lambda: self.listening() or self.proc.poll() is not None) and self.listening()

    def _read(self, proc):
        for raw in proc.stdout:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def listening(self):
        with self.lock:
            return any(l.startswith("listening on port") for l in self.lines)

    def cancelled_ids(self):
        with self.lock:
            return {l.split(" ", 1)[1] for l in self.lines if l.startswith("cancelled ")}

    def started_ids(self):
        with self.lock:
            return {l.split(" ", 1)[1] for l in self.lines if l.startswith("started ")}

    def stop(self, wait=30):
        """SIGTERM (a graceful stop), then waits for the exit; KILL after `wait` seconds."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class Gateway:
    LIFE = 300  # seconds
    LOG_MODE = "ab"  # the log of every try kept

    def __init__(self, binary, backend_port, work):
        self.binary = binary
        self.backend_port = backend_port
        self.work = work
        self.proc = None
        self.port = None

    def config(self):
        return {"server": {"Addr": f"127.0.0.1:{self.port}"},
                "websocket": {"MaxMessageSize": 2 * LIMIT},
                "gRpc": {"Addr": f"127.0.0.1:{self.backend_port}",
                         "ForwardHeaders": FORWARD_HEADERS, "ForwardCallMeta": FORWARD_CALL_META,
                         "CallTimeout": CALL_TIMEOUT}}

    def start(self):
        env = {k: v for k, v in os.environ.items()
               if not re.match(r"(?i)^(configurator|configor_env)", k)}
        for _ in range(3):
            self.port = free_port()
            with open(os.path.join(self.work, "config.json"), "w") as f:
                json.dump(self.config(), f)
            out = open(os.path.join(self.work, "gateway.log"), self.LOG_MODE)
            self.proc = subprocess.Popen(["timeout", "-k", "5", str(self.LIFE), self.binary], cwd=self.work,
                                         env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
            if wait_until(20, lambda: accepts(self.port) or self.proc.poll() is not None) and \
                    self.proc.poll() is None:
                return True
            self.stop()
        return False

    def url(self):
        return f"ws://127.0.0.1:{self.port}/rpc"

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        try:
            with open(os.path.join(self.work, "gateway.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def connect(url):
    return websockets.connect(url, open_timeout=STEP, close_timeout=STEP, max_size=4 * LIMIT,
                              ping_interval=None)


async def call(ws, rid, method, params):
    await ws.send(envelope(rid, method, params))
    reply = await asyncio.wait_for(ws.recv(), STEP)
    return reply if isinstance(reply, str) else f"<binary reply {reply!r}>"


def matches(got, want):
    return bool(want.match(got)) if isinstance(want, re.Pattern) else got == want


async def expect_unavailable(report, url, name):
    async with connect(url) as ws:
        got = await call(ws, 1, "Echo.say", ["down"])
    want = error_reply(1, 14, UNAVAILABLE)
    report.check(name, got == want, f"\n  got  {short(got)}\n  want {want}")


async def expect_recovery(report, url, name, seconds=60):
    """Calls until one succeeds; until then each must be the unavailable error."""
    want_down = error_reply(1, 14, UNAVAILABLE)
    want_up = result_reply(1, "back up")
    deadline = time.monotonic() + seconds
    tries = 0
    async with connect(url) as ws:
        while True:
            tries += 1
            got = await call(ws, 1, "Echo.say", ["back", "up"])
            if got == want_up:
                return report.check(f"{name} (after {tries} calls)", True)
            if got != want_down:
                return report.check(name, False, f"while recovering got {short(got)}")
            if time.monotonic() > deadline:
                return report.check(name, False, f"still unavailable after {seconds} s")
            await asyncio.sleep(0.3)


async def run_table(report, url):
    async with connect(url) as ws:
        for name, method, params, want, tag in cases():
            got = await call(ws, 1, method, params)
            want_text = want.pattern if isinstance(want, re.Pattern) else want
            report.check(name, matches(got, want), f"\n  got  {short(got)}\n  want {short(want_text)}", tag)


async def load_and_stop(report, url, backend, conns=24, work_ms=200):
    """`conns` clients keep a Load.work call each in flight (the gateway handles
    one client's calls one after another); the backend is stopped gracefully in
    the middle. Returns when every call sent has its reply."""
    replies = {}  # id -> (reply text, monotonic time)
    sent = []
    sending = True
    stop_at = None
    counter = [0]

    async def worker(ws, pending):
        while sending:
            counter[0] += 1
            rid = counter[0]
            fut = asyncio.get_running_loop().create_future()
            pending[rid] = fut
            sent.append(rid)
            await ws.send(envelope(rid, "Load.work", [str(rid), str(work_ms)]))
            try:
                text = await asyncio.wait_for(fut, STEP)
            except asyncio.TimeoutError:
                return
            replies[rid] = (text, time.monotonic())

    async def reader(ws, pending):
        async for text in ws:
            rid = json.loads(text).get("id")
            fut = pending.pop(rid, None)
            if fut is not None and not fut.done():
                fut.set_result(text)

    sockets = [await connect(url).__aenter__() for _ in range(conns)]
    try:
        tasks = []
        readers = []
        for ws in sockets:
            pending = {}
            readers.append(asyncio.create_task(reader(ws, pending)))
            tasks.append(asyncio.create_task(worker(ws, pending)))
        await asyncio.sleep(1.5)
        stop_at = time.monotonic()
        backend.proc.send_signal(signal.SIGTERM)
        await asyncio.sleep(1.0)
        sending = False
        await asyncio.wait_for(asyncio.gather(*tasks), 2 * STEP)
        for r in readers:
            r.cancel()
    finally:
        for ws in sockets:
            await ws.close()
    code = await asyncio.get_running_loop().run_in_executor(None, backend.stop)
    report.check("backend ended its graceful stop", code == 0, f"exit status {code}")

    started = backend.started_ids()
    missing = [rid for rid in sent if rid not in replies]
    bad_started, bad_other, refused = [], [], 0
    in_flight = 0
    for rid in sent:
        if rid not in replies:
            continue
        text, at = replies[rid]
        if str(rid) in started:
            if text != result_reply(rid, f"done {rid}"):
                bad_started.append(text)
            elif at > stop_at:
                in_flight += 1
        # A call the backend never began is refused: 14 when it found no
        # connection, or 1 when the backend reset it with CANCEL (grpcio does
        # that to calls that reach it after its shutdown began, before a
        # handler took them; a client may not retry those).
        elif text == error_reply(rid, 14, UNAVAILABLE) or \
                re.match(r'\{"protocol":"jsonrpc","id":%d,"error":\{"code":-32000,"message":"rpc error: '
                         r'code = (?:Unavailable|Canceled) desc = [^"]*","data":\{"code":(?:14|1),' % rid, text):
            refused += 1
        else:
            bad_other.append(text)
    print(f"  {report.label}: {len(sent)} calls, {len(started)} begun by the backend, {in_flight} of them "
          f"in flight at the stop, {refused} refused after it", flush=True)
    report.check("graceful stop under load: every call got a reply", not missing,
                 f"{len(missing)} calls without a reply, e.g. ids {missing[:5]}")
    report.check("graceful stop under load: every call the backend began ended with its result",
                 not bad_started, f"{len(bad_started)} lost, e.g. {[short(t) for t in bad_started[:3]]}")
    report.check("graceful stop under load: the others refused with 14 or 1", not bad_other,
                 f"{len(bad_other)} other replies, e.g. {[short(t) for t in bad_other[:3]]}")
    report.check("graceful stop under load: calls were in flight at the stop", in_flight > 0,
                 "none: the stop tested nothing")


def context_envelope(rid, method, params, meta=None, timeout=None):
    body = {"method": method, "params": params}
    if meta is not None:
        body["meta"] = meta
    if timeout is not None:
        body["timeout"] = timeout
    return json.dumps({"protocol": "jsonrpc", "id": rid, "body": body}, ensure_ascii=False)


async def call_context(report, url, backend):
    async with connect(url) as ws:
        # (name, meta sent, meta the backend must see, as a set of pairs)
        table = [
            ("no meta: only the client's address", None, {PEER}),
            ("listed names sent, others dropped",
             {"x-request-id": "r-17", "authorization": "Bearer t0k", "x-not-listed": "n", "cookie": "c=1"},
             {("x-request-id", "r-17"), ("authorization", "Bearer t0k"), PEER}),
            ("empty value kept", {"x-a": ""}, {("x-a", ""), PEER}),
        ]
        for rid, (name, meta, want) in enumerate(table, 1):
            await ws.send(context_envelope(rid, "Meta.echo", [], meta))
            text = await asyncio.wait_for(ws.recv(), STEP)
            try:
                got = json.loads(json.loads(text)["body"]["result"])
                seen = {tuple(p) for p in got["meta"]}
                good = seen == want and got["deadline"] is True
            except (KeyError, TypeError, ValueError):
                good, got = False, text
            report.check(f"call context: {name}", good, f"\n  got  {short(str(got))}\n  want {sorted(want)}"
                         " and a deadline (gRpc.CallTimeout)")

        # A body's timeout ends a call the backend sleeps in: 4, the backend sees it cancelled.
        start = time.monotonic()
        await ws.send(context_envelope(10, "Cancel.wait", ["deadline-1", "10000"], timeout=300))
        text = await asyncio.wait_for(ws.recv(), STEP)
        took = time.monotonic() - start
        want = error_reply(10, 4, "deadline exceeded")
        report.check("call context: a timeout ends a sleeping call with 4", text == want,
                     f"\n  got  {short(text)}\n  want {want}")
        report.check("call context: ... at its deadline", 0.29 <= took < 2.0, f"after {took:.3f} s")
        report.check("call context: ... the backend sees it cancelled",
                     wait_until(5, lambda: "deadline-1" in backend.cancelled_ids()),
                     "no 'cancelled deadline-1' from the backend")
        got = await call(ws, 11, "Echo.say", ["after", "timeout"])
        report.check("call context: the connection goes on after a timeout",
                     got == result_reply(11, "after timeout"), short(got))
        # The late reply never comes: nothing else arrives for id 10.
        try:
            extra = await asyncio.wait_for(ws.recv(), 0.3)
        except asyncio.TimeoutError:
            extra = None
        report.check("call context: no late reply", extra is None, short(str(extra)))

    # The upgrade request's listed headers go with every call of the connection:
    # repeats joined (a cookie by "; "), the client's address appended to
    # x-forwarded-for, a call's own meta winning over a header of its name.
    headers = [("Cookie", "a=1"), ("cookie", "b=2"), ("X-Forwarded-For", "203.0.113.7"),
               ("X-Request-Id", "from-header"), ("X-TENANT", "t1"), ("X-Other", "o")]
    async with websockets.connect(url, open_timeout=STEP, close_timeout=STEP, ping_interval=None,
                                  extra_headers=headers) as ws:
        want = {("cookie", "a=1; b=2"), ("x-forwarded-for", "203.0.113.7, 127.0.0.1"),
                ("x-tenant", "t1")}
        for rid, (name, meta, extra) in enumerate([
                ("forwarded headers", None, {("x-request-id", "from-header")}),
                ("... a call's own meta wins", {"x-request-id": "from-call"}, {("x-request-id", "from-call")}),
        ], 20):
            await ws.send(context_envelope(rid, "Meta.echo", [], meta))
            text = await asyncio.wait_for(ws.recv(), STEP)
            try:
                seen = {tuple(p) for p in json.loads(json.loads(text)["body"]["result"])["meta"]}
            except (KeyError, TypeError, ValueError):
                seen = text
            report.check(f"call context: {name}", seen == want | extra,
                         f"\n  got  {short(str(seen))}\n  want {sorted(want | extra)}")

    # A client that vanishes (its socket closed without a close frame) with a
    # call in flight: the backend sees the call cancelled.
    ws = await connect(url)
    await ws.send(context_envelope(30, "Cancel.wait", ["vanish-1", "10000"]))
    await asyncio.sleep(0.5)
    ws.transport.abort()
    cancelled = await asyncio.to_thread(
        wait_until, 5, lambda: "vanish-1" in backend.cancelled_ids())
    report.check("call context: a vanished client's call is cancelled", cancelled,
                 "no 'cancelled vanish-1' from the backend within 5 s")

    # A client that closes with a call in flight: the backend sees it cancelled
    # at once (well before the call's 10 s).
    ws = await connect(url)
    await ws.send(context_envelope(1, "Cancel.wait", ["close-1", "10000"]))
    await asyncio.sleep(0.5)
    closing = asyncio.create_task(ws.close())
    # Waited for on a thread of its own: the close is sent by this event loop meanwhile.
    cancelled = await asyncio.to_thread(
        wait_until, 5, lambda: "close-1" in backend.cancelled_ids())
    report.check("call context: a closed client's call is cancelled", cancelled,
                 "no 'cancelled close-1' from the backend within 5 s", tag="close-cancel")
    await closing


async def run(args):
    report = Report(args.backend)
    work = tempfile.mkdtemp(prefix=f"backends-{args.backend}.", dir=os.environ.get("TMPDIR"))
    backend_port = free_port()
    backend = Backend(args.backend, backend_port, args, work)
    gateway = Gateway(args.gateway, backend_port, work)
    try:
        if not gateway.start():
            report.check("the gateway starts", False, short(gateway.log()[-2000:], 2000))
            return report
        url = gateway.url()
        print(f"  {args.backend}: gateway on {url}, backend port {backend_port} (not started yet)", flush=True)

        await expect_unavailable(report, url, "a call while the backend is down")
        if not report.check("the backend starts", backend.start(), "no 'listening' line"):
            return report
        print(f"  {args.backend}: {backend.lines[0]}", flush=True)
        await expect_recovery(report, url, "calls recover once the backend is up")

        await run_table(report, url)
        await call_context(report, url, backend)
        await load_and_stop(report, url, backend)

        await expect_unavailable(report, url, "a call after the backend stopped")
        if report.check("the backend starts again", backend.start(), "no 'listening' line"):
            await expect_recovery(report, url, "calls recover once the backend is back")

        report.check("the gateway is alive at the end", gateway.alive(), "it ended")
        log = gateway.log()
        report.check("no sanitizer report in the gateway's log", not SANITIZER_REPORT.search(log), "see the log")
    except Exception as e:  # a broken connection, a timeout: a failure with its reason
        report.check("the run", False, f"{type(e).__name__}: {e}")
    finally:
        backend.stop(5)
        gateway.stop()
        if report.failed:
            print(f"  last lines of the gateway's log:\n    " + "\n    ".join(gateway.log().splitlines()[-30:]))
            try:
                with open(os.path.join(work, f"backend-{args.backend}.log"), errors="replace") as f:
                    print("  backend's stderr:\n    " + "\n    ".join(f.read().splitlines()[-30:]))
            except OSError:
                pass
        subprocess.run(["rm", "-rf", work])
    return report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--backend", choices=["python", "node"], required=True)
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--proto-dir", required=True)
    args = ap.parse_args()
    args.gateway, args.descriptors, args.proto_dir = map(
        os.path.abspath, (args.gateway, args.descriptors, args.proto_dir))
    report = asyncio.run(run(args))
    print(f"{args.backend}: {report.passed} passed, {report.failed} failed", flush=True)
    sys.exit(1 if report.failed else 0)


if __name__ == "__main__":
    main()
