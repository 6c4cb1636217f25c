#!/usr/bin/python3
"""The gateway's backend side over TLS, in front of a backend nobody here wrote.

    check_tls.py --gateway BIN --backend python|node|openssl --descriptors FILE --proto-dir DIR

Makes the certificates with tests/tls/make_certs.sh (the openssl command), then for each
row of a table starts the backend with its TLS settings and a gateway with gRpc.Tls and
its files, and makes one call over WebSocket: TLS, mutual TLS, a server name override,
and the failures (no client certificate where one is required, a CA that did not sign
the backend's certificate, a host name the certificate does not name) that must give 14
with the reason in the gateway's log. Then the backend restarts with a new certificate
from the same CA and calls recover. With --backend openssl, one row: a TLS server that
selects no h2 by ALPN (openssl s_server). Prints one line per check and
"N passed, N failed"; exits 1 when anything failed.
"""
import argparse
import asyncio
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

import check
from check import Report, call, connect, error_reply, free_port, result_reply, short, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


class Backend:
    """The backend process with its TLS arguments; its output lines collected."""

    def __init__(self, kind, args, work, tls_args):
        self.kind, self.args, self.work, self.tls_args = kind, args, work, tls_args
        self.port = free_port()
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()

    def start(self):
        if self.kind == "python":
            cmd = ["/usr/bin/python3", os.path.join(HERE, "python_backend.py"), "--port", str(self.port),
                   "--descriptors", self.args.descriptors] + self.tls_args
        elif self.kind == "node":
            cmd = ["node", os.path.join(HERE, "node_backend.js"), "--port", str(self.port),
                   "--proto-dir", self.args.proto_dir] + self.tls_args
        else:
            # No -alpn: the server selects no protocol. -naccept bounds it; "ACCEPT" says it listens.
            cmd = ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-quiet"] + self.tls_args
        self.lines = []
        err = open(os.path.join(self.work, f"backend-{self.kind}.log"), "ab")
        self.proc = subprocess.Popen(["timeout", "-k", "5", "120"] + cmd, stdout=subprocess.PIPE,
                                     stderr=err, stdin=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()
        if self.kind == "openssl":
            return wait_until(20, lambda: check.accepts(self.port) or self.proc.poll() is not None) and \
                self.proc.poll() is None
        return wait_until(20, lambda: self.listening() or self.proc.poll() is not None) and self.listening()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def listening(self):
        with self.lock:
            return any(l.startswith("listening on port") for l in self.lines)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Gateway(check.Gateway):
    """check.py's gateway, with these gRpc settings beside the backend's address."""

    def __init__(self, binary, backend_addr, work, grpc):
        super().__init__(binary, 0, work)
        self.backend_addr, self.grpc = backend_addr, grpc

    def start(self):
        env = {k: v for k, v in os.environ.items() if not re.match(r"(?i)^(configurator|configor_env)", k)}
        for _ in range(3):
            self.port = free_port()
            config = {"server": {"Addr": f"127.0.0.1:{self.port}", "Threads": 2},
                      "gRpc": {"Addr": self.backend_addr, **self.grpc}}
            with open(os.path.join(self.work, "config.json"), "w") as f:
                json.dump(config, f)
            out = open(os.path.join(self.work, "gateway.log"), "wb")
            self.proc = subprocess.Popen(["timeout", "-k", "5", "120", self.binary], cwd=self.work, env=env,
                                         stdout=out, stderr=out, stdin=subprocess.DEVNULL)
            if wait_until(20, lambda: check.accepts(self.port) or self.proc.poll() is not None) and \
                    self.proc.poll() is None:
                return True
            self.stop()
        return False


def rows(certs, kind):
    """(name, backend's TLS arguments, host of gRpc.Addr, gRpc settings, the reason logged or None)."""
    c = lambda name: os.path.join(certs, name)
    trusting = {"Tls": True, "CaFile": c("ca.pem")}
    served = ["--cert", c("server.pem"), "--key", c("server.key")]
    if kind == "openssl":
        return [("a server that selects no h2", ["-cert", c("server.pem"), "-key", c("server.key")], "localhost",
                 trusting, "TLS: the backend selected no protocol by ALPN, where h2 is needed")]
    mutual = served + ["--client-ca", c("ca.pem")]
    client = {"CertFile": c("client.pem"), "KeyFile": c("client.key")}
    named = ["--cert", c("backend.pem"), "--key", c("backend.key")]
    return [
        ("TLS", served, "localhost", trusting, None),
        ("TLS to an IP address", served, "127.0.0.1", trusting, None),
        ("mutual TLS", mutual, "localhost", {**trusting, **client}, None),
        ("ServerName override", named, "localhost", {**trusting, "ServerName": "backend.example"}, None),
        ("mutual TLS without a client certificate", mutual, "localhost", trusting,
         re.compile(r"asked for a client certificate|certificate required")),
        ("a CA that did not sign it", served, "localhost", {"Tls": True, "CaFile": c("other-ca.pem")},
         "certificate verify failed: unable to get local issuer certificate"),
        ("a host name it does not name", named, "localhost", trusting,
         "certificate verify failed: hostname mismatch"),
    ]


def logged(log, reason):
    failures = [l for l in log.splitlines() if "grpc: connecting to" in l or "grpc: connection to" in l]
    if isinstance(reason, re.Pattern):
        return any(reason.search(l) for l in failures)
    return any(reason in l for l in failures)


async def one_call(url, rid):
    async with connect(url) as ws:
        return await call(ws, rid, "Echo.say", ["over", "tls"])


async def recovered(url, seconds=30):
    """Whether a call succeeds within `seconds` (the channel's backoff may delay it)."""
    deadline = asyncio.get_running_loop().time() + seconds
    while True:
        got = await one_call(url, 1)
        if got == result_reply(1, "over tls") or asyncio.get_running_loop().time() > deadline:
            return got
        await asyncio.sleep(0.5)


async def run(args, report):
    certs = tempfile.mkdtemp(prefix="certs.", dir=os.environ.get("TMPDIR"))
    made = subprocess.run([os.path.join(REPO, "tests", "tls", "make_certs.sh"), certs]).returncode == 0
    if not report.check("the certificates are made", made, os.path.join(certs, "openssl.log")):
        return
    for name, tls_args, host, grpc, reason in rows(certs, args.backend):
        work = tempfile.mkdtemp(prefix="tls.", dir=os.environ.get("TMPDIR"))
        backend = Backend(args.backend, args, work, tls_args)
        gateway = Gateway(args.gateway, f"{host}:{backend.port}", work, grpc)
        try:
            if not report.check(f"{name}: the backend starts", backend.start(), "it did not listen"):
                continue
            if not report.check(f"{name}: the gateway starts", gateway.start(), short(gateway.log()[-2000:], 2000)):
                continue
            if reason is None:
                got = await recovered(gateway.url())
                report.check(f"{name}: a call is served", got == result_reply(1, "over tls"), short(got))
                if name == "TLS":
                    # The backend restarted with a new certificate from the same CA.
                    backend.stop()
                    backend.tls_args = ["--cert", os.path.join(certs, "server2.pem"),
                                        "--key", os.path.join(certs, "server2.key")]
                    if report.check(f"{name}: the backend restarts with a new certificate", backend.start(),
                                    "it did not listen"):
                        got = await recovered(gateway.url())
                        report.check(f"{name}: calls recover after the restart",
                                     got == result_reply(1, "over tls"), short(got))
            else:
                got = await one_call(gateway.url(), 1)
                report.check(f"{name}: the call gets 14", got == error_reply(1, 14, check.UNAVAILABLE), short(got))
                report.check(f"{name}: the reason is logged",
                             wait_until(10, lambda: logged(gateway.log(), reason)),
                             short("\n".join(gateway.log().splitlines()[-5:]), 1500))
            report.check(f"{name}: the gateway is alive", gateway.alive(), "it ended")
            report.check(f"{name}: no sanitizer report in the gateway's log",
                         not re.search(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:",
                                       gateway.log()), "see the log")
        except Exception as e:  # a broken connection, a timeout: a failure with its reason
            report.check(f"{name}: the run", False, f"{type(e).__name__}: {e}")
        finally:
            backend.stop()
            gateway.stop()
            if report.failed:
                print("  last lines of the gateway's log:\n    " + "\n    ".join(gateway.log().splitlines()[-15:]))
            subprocess.run(["rm", "-rf", work])
    subprocess.run(["rm", "-rf", certs])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--backend", choices=["python", "node", "openssl"], required=True)
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--proto-dir", required=True)
    args = ap.parse_args()
    args.gateway, args.descriptors, args.proto_dir = map(
        os.path.abspath, (args.gateway, args.descriptors, args.proto_dir))
    label = f"{args.backend} tls"
    report = Report(label)
    asyncio.run(run(args, report))
    print(f"{label}: {report.passed} passed, {report.failed} failed", flush=True)
    sys.exit(1 if report.failed else 0)


if __name__ == "__main__":
    main()
