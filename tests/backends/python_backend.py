#!/usr/bin/python3
"""A KavrilonApiServer backend on Python's grpcio (Debian's python3-grpcio).

    python_backend.py --port PORT --descriptors FILE [--host IP] [--label L] [--delay MS]
                      [--cert PEM --key PEM [--client-ca PEM]]

FILE is a FileDescriptorSet that protoc made from server_grpc.proto and
rpc_status.proto (the run script makes it); the messages are built from it at
run time. With --cert and --key it serves over TLS with that pair, and with
--client-ca it requires a client certificate issued by that CA (mutual TLS).
Prints "listening on port N" once it serves, and "started ID" for
each Load.work call as it begins. SIGTERM stops it gracefully: no new calls,
the calls in flight finish (grace of 20 s), then it exits.

The targets (shared with node_backend.js; the test driver checks both alike):
  Echo.say [p...]               result: the params joined by one space
  Status.fail [code, msg, type_url, value_hex]
                                a trailers-only error; with type_url, the
                                google.rpc.Status in grpc-status-details-bin
                                carries one Any of that type and value
  Status.afterHeaders [code, msg]
                                headers first, then the error in trailers
  Status.badDetails [code, msg] grpc-status-details-bin that is not a
                                google.rpc.Status
  Big.reply [n]                 a reply whose encoded ServerOutput is n bytes
  Raw.reply [hex]               these bytes as the reply message, whatever
                                they are
  Clock.sleep [ms]              "slept MS ms" after that long
  Load.work [id, ms]            "done ID" after that long
  Meta.echo []                  the call's metadata whose names begin "x-" or are
                                authorization or cookie, in arrival order, and
                                whether it has a deadline, as JSON:
                                {"meta":[[name,value],...],"deadline":true}
  Cancel.wait [id, ms]          "waited ID" after that long; prints "cancelled
                                ID" when the client cancels it first
  Fleet.who [ms]                the --label after that long (Python only: for
                                the tests of several backends behind one address)

--host is the address it listens on (127.0.0.1 when not given); --delay makes
every call that many ms slower; with --unavailable Fleet.who fails with 14. With
--health it serves grpc.health.v1.Health/Check, SERVING until SIGUSR1 makes it
NOT_SERVING and SIGUSR2 SERVING again (each change printed as "health NAME");
without, that method is UNIMPLEMENTED.
"""
import json
import argparse
import signal
import sys
import threading
import time
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

METHOD = "/KavrilonApiServer/exec"


def load_messages(path):
    with open(path, "rb") as f:
        files = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in files.file:
        pool.Add(fd)
    factory = message_factory.MessageFactory(pool)

    def cls(name):
        return factory.GetPrototype(pool.FindMessageTypeByName(name))

    return cls("ServerInput"), cls("ServerOutput"), cls("google.rpc.Status"), cls("google.protobuf.Any")


def varint_len(n):
    size = 1
    while n >= 0x80:
        n >>= 7
        size += 1
    return size


def result_length(encoded):
    """The length of a result text whose ServerOutput encodes to `encoded` bytes."""
    if encoded == 0:
        return 0
    for n in range(max(0, encoded - 11), encoded):
        if 1 + varint_len(n) + n == encoded:
            return n
    raise ValueError(f"no ServerOutput encodes to {encoded} bytes")


class RawReply(bytes):
    """Reply bytes sent as they are."""


def tls_credentials(args):
    def read(path):
        with open(path, "rb") as f:
            return f.read()
    roots = read(args.client_ca) if args.client_ca else None
    return grpc.ssl_server_credentials([(read(args.key), read(args.cert))], root_certificates=roots,
                                       require_client_auth=roots is not None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--label", default="")
    ap.add_argument("--delay", type=int, default=0)
    ap.add_argument("--unavailable", action="store_true")
    ap.add_argument("--health", action="store_true")
    args = ap.parse_args()
    ServerInput, ServerOutput, Status, Any = load_messages(args.descriptors)
    print_lock = threading.Lock()

    def say(text):
        with print_lock:
            print(text, flush=True)

    def fail(context, code, msg, details=None):
        if details is not None:
            context.set_trailing_metadata((("grpc-status-details-bin", details),))
        context.abort(grpc.StatusCode(next(c.value for c in grpc.StatusCode if c.value[0] == code)), msg)

    def exec_(request, context):
        target, method, params = request.target, request.method, list(request.params)
        key = f"{target}.{method}"
        if args.delay:
            time.sleep(args.delay / 1000)
        if key == "Fleet.who":
            time.sleep(int(params[0]) / 1000 if params else 0)
            if args.unavailable:
                context.abort(grpc.StatusCode.UNAVAILABLE, f"{args.label} is unavailable")
            return ServerOutput(result=args.label)
        if key == "Echo.say":
            return ServerOutput(result=" ".join(params))
        if key == "Status.fail":
            code, msg = int(params[0]), params[1]
            details = None
            if len(params) > 2:
                st = Status(code=code, message=msg)
                st.details.append(Any(type_url=params[2], value=bytes.fromhex(params[3])))
                details = st.SerializeToString()
            fail(context, code, msg, details)
        if key == "Status.afterHeaders":
            context.send_initial_metadata((("x-backend", "python"),))
            fail(context, int(params[0]), params[1])
        if key == "Status.badDetails":
            fail(context, int(params[0]), params[1], b"\xff\xff\xff")
        if key == "Big.reply":
            return ServerOutput(result="x" * result_length(int(params[0])))
        if key == "Raw.reply":
            return RawReply(bytes.fromhex(params[0]))
        if key == "Clock.sleep":
            time.sleep(int(params[0]) / 1000)
            return ServerOutput(result=f"slept {params[0]} ms")
        if key == "Meta.echo":
            meta = [[k, v] for k, v in context.invocation_metadata()
                    if k.startswith("x-") or k in ("authorization", "cookie")]
            return ServerOutput(result=json.dumps(
                {"meta": meta, "deadline": context.time_remaining() is not None}, separators=(",", ":")))
        if key == "Cancel.wait":
            ended = threading.Event()
            context.add_callback(ended.set)
            if ended.wait(int(params[1]) / 1000) and not context.is_active():
                say(f"cancelled {params[0]}")
                return ServerOutput()
            return ServerOutput(result=f"waited {params[0]}")
        if key == "Load.work":
            say(f"started {params[0]}")
            time.sleep(int(params[1]) / 1000)
            return ServerOutput(result=f"done {params[0]}")
        context.abort(grpc.StatusCode.NOT_FOUND, "no such target")

    def serialize(reply):
        return bytes(reply) if isinstance(reply, RawReply) else reply.SerializeToString()

    handler = grpc.method_handlers_generic_handler(
        "KavrilonApiServer",
        {"exec": grpc.unary_unary_rpc_method_handler(
            exec_, request_deserializer=ServerInput.FromString, response_serializer=serialize)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64),
                         options=[("grpc.so_reuseport", 0)], maximum_concurrent_rpcs=None)
    server.add_generic_rpc_handlers((handler,))
    if args.health:
        serving = threading.Event()
        serving.set()

        def check(request, context):
            return b"\x08\x01" if serving.is_set() else b"\x08\x02"

        def set_health(on):
            if on:
                serving.set()
            else:
                serving.clear()
            say("health " + ("SERVING" if on else "NOT_SERVING"))

        signal.signal(signal.SIGUSR1, lambda *_: set_health(False))
        signal.signal(signal.SIGUSR2, lambda *_: set_health(True))
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            "grpc.health.v1.Health",
            {"Check": grpc.unary_unary_rpc_method_handler(
                check, request_deserializer=lambda b: b, response_serializer=lambda b: b)}),))
    try:
        if args.cert:
            port = server.add_secure_port(f"{args.host}:{args.port}", tls_credentials(args))
        else:
            port = server.add_insecure_port(f"{args.host}:{args.port}")
    except RuntimeError:
        port = 0
    if port == 0:
        print(f"python_backend: cannot listen on port {args.port}", file=sys.stderr, flush=True)
        sys.exit(1)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    server.start()
    say(f"listening on port {port} (grpcio {grpc.__version__})")
    while not stop.wait(0.2):
        pass
    say("stopping")
    server.stop(grace=20).wait()
    say("stopped")


if __name__ == "__main__":
    main()
