#!/usr/bin/env bash
# `make run`'s Ctrl-C: scripts/run started in a process group of its own
# (as a terminal runs it), then SIGINT to the whole group, as the terminal
# sends it. Both processes stop cleanly: the gateway drains and exits 0, the
# backend stops, the script says so.
set -euo pipefail
build="$(dirname "$GW_BINARY")"
dir="$(mktemp -d)"
cleanup() {
    if [ -n "${group:-}" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
ln -s "$GW_BINARY" "$dir/kavrilon-gateway"
ln -s "$build/echo-backend" "$dir/echo-backend"
mkdir "$dir/run"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gw="$(port)"
be="$(port)"
cat >"$dir/run/config.json" <<JSON
{"server": {"Addr": "127.0.0.1:$gw"}, "gRpc": {"Addr": "127.0.0.1:$be"}}
JSON
# As a terminal starts it: SIGINT not ignored (a background job of this script
# would start with it ignored), a process group of its own.
python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$GW_SOURCE_DIR/scripts/run" "$dir" >"$dir/out.txt" 2>&1 &
group=$!
for _ in $(seq 1 100); do
    grep -q "Press Ctrl-C" "$dir/out.txt" 2>/dev/null && break
    sleep 0.1
done
grep -q "Press Ctrl-C" "$dir/out.txt" || { echo "not started:"; cat "$dir/out.txt"; exit 1; }
# A call through both, then Ctrl-C.
GW_URL="ws://127.0.0.1:$gw/rpc" "$GW_SOURCE_DIR/scripts/run" call Echo.say hi | grep -q '"result":"hi"'
kill -INT -- "-$group"
for _ in $(seq 1 100); do
    kill -0 "$group" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$group" 2>/dev/null; then
    echo "scripts/run still runs:"; cat "$dir/out.txt"; exit 1
fi
group=""
out="$(cat "$dir/out.txt")"
for want in "Shutting down: 0 clients" "Shutdown complete" "echo-backend: stopping" "run: stopped"; do
    grep -qF "$want" <<<"$out" || { echo "missing \"$want\":"; echo "$out"; exit 1; }
done
if grep -qE "Second signal|one of the two processes ended" <<<"$out"; then
    echo "not a clean stop:"; echo "$out"; exit 1
fi
echo ok
