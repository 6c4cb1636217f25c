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
import os
import re
import subprocess
import sys
import tempfile

import check
from check import Report, call, connect, error_reply, free_port, result_reply, short, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


class Backend(check.Backend):
    """check.py's backend with its TLS arguments, on a port of its own; or openssl s_server."""

    LIFE = 120
    STDIN = subprocess.PIPE

    def __init__(self, kind, args, work, tls_args):
        super().__init__(kind, free_port(), args, work)
        self.tls_args = tls_args

    def command(self):
        if self.kind == "openssl":
            # No -alpn: the server selects no protocol. -naccept bounds it; "ACCEPT" says it listens.
            return ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-quiet"] + self.tls_args
        return super().command() + self.tls_args

    def wait_ready(self):
        if self.kind == "openssl":
            return wait_until(20, lambda: check.accepts(self.port) or self.proc.poll() is not None) and \
                self.proc.poll() is None
        return super().wait_ready()

    def stop(self, wait=10):
        return super().stop(wait)


class Gateway(check.Gateway):
    """check.py's gateway, with these gRpc settings beside the backend's address."""

    LIFE = 120
    LOG_MODE = "wb"  # the log of the last try only

    def __init__(self, binary, backend_addr, work, grpc):
        super().__init__(binary, 0, work)
        self.backend_addr, self.grpc = backend_addr, grpc

    def config(self):
        return {"server": {"Addr": f"127.0.0.1:{self.port}", "Threads": 2},
                "gRpc": {"Addr": self.backend_addr, **self.grpc}}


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
                         not check.SANITIZER_REPORT.search(gateway.log()), "see the log")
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
