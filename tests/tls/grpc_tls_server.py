#!/usr/bin/python3
"""A gRPC server on Python's grpcio with TLS, for the backend side's handshakes.

    grpc_tls_server.py --cert PEM --key PEM [--client-ca PEM]

With --client-ca it requires a client certificate issued by that CA (mutual TLS). It
serves no methods: the tests need its TLS and HTTP/2 only. Writes "listening on port N" to
standard error once it serves, and runs until killed.
"""
import argparse
import sys
from concurrent import futures

import grpc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--client-ca")
    args = ap.parse_args()
    with open(args.cert, "rb") as f:
        chain = f.read()
    with open(args.key, "rb") as f:
        key = f.read()
    roots = None
    if args.client_ca:
        with open(args.client_ca, "rb") as f:
            roots = f.read()
    creds = grpc.ssl_server_credentials(
        [(key, chain)], root_certificates=roots, require_client_auth=roots is not None)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    print(f"listening on port {port}", file=sys.stderr, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
