#!/usr/bin/env python3
"""A backend of the gateway's schema in Python's grpcio, for the client's tests: it answers
Status.fail with a gRPC status that carries details (grpc-status-details-bin), the one kind of
reply the example backend does not make, and Echo.say like the example backend.

    status_backend.py          listens on a free loopback port and prints "port N"

Status.fail params: code, message, then pairs of type_url and the detail's bytes in hex.
The messages are encoded by hand: ServerInput {1 target, 2 method, 3 params},
ServerOutput {1 result}, google.rpc.Status {1 code, 2 message, 3 details: Any {1, 2}}.
"""
import sys
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def read_varint(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def parse_input(buf):
    target, method, params = "", "", []
    i = 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        length, i = read_varint(buf, i)  # every field of ServerInput is length-delimited
        text = buf[i:i + length].decode()
        i += length
        num = key >> 3
        if num == 1:
            target = text
        elif num == 2:
            method = text
        elif num == 3:
            params.append(text)
    return target, method, params


CODES = {c.value[0]: c for c in grpc.StatusCode}


def exec_(request, context):
    target, method, params = parse_input(request)
    if (target, method) == ("Echo", "say"):
        return field(1, " ".join(params).encode())
    if (target, method) == ("Status", "fail") and len(params) >= 2:
        code, message = int(params[0]), params[1]
        status = varint(1 << 3) + varint(code) + field(2, message.encode())
        for type_url, value in zip(params[2::2], params[3::2]):
            status += field(3, field(1, type_url.encode()) + field(2, bytes.fromhex(value)))
        context.set_trailing_metadata((("grpc-status-details-bin", status),))
        context.set_code(CODES[code])
        context.set_details(message)
        return b""
    context.set_code(grpc.StatusCode.NOT_FOUND)
    context.set_details("no such target")
    return b""


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    handler = grpc.method_handlers_generic_handler(
        "KavrilonApiServer", {"exec": grpc.unary_unary_rpc_method_handler(exec_)})
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"port {port}", flush=True)
    try:
        sys.stdin.read()  # until the test closes our stdin (or ends)
    finally:
        server.stop(0)


if __name__ == "__main__":
    main()
