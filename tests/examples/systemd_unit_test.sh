#!/usr/bin/env bash
# The systemd unit of examples/systemd: systemd-analyze verifies it (with the
# built binary in place of the installed one) and finds nothing to say, and
# its stop time limit is above the drain's. Skipped without systemd-analyze.
set -euo pipefail
unit="$GW_SOURCE_DIR/examples/systemd/kavrilon-gateway.service"
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed -e "s#^ExecStart=/opt/kavrilon-gateway/kavrilon-gateway#ExecStart=$GW_BINARY#" \
    -e "s#^WorkingDirectory=.*#WorkingDirectory=$dir#" "$unit" >"$dir/kavrilon-gateway.service"
out="$(timeout 60 systemd-analyze verify "$dir/kavrilon-gateway.service" 2>&1)" || {
    echo "systemd-analyze verify failed: $out"
    exit 1
}
if [ -n "$out" ]; then
    echo "systemd-analyze verify complains: $out"
    exit 1
fi
value() { sed -n "s/^$1=//p" "$unit"; }
for key in LimitNOFILE TimeoutStopSec Restart KillSignal; do
    [ -n "$(value "$key")" ] || { echo "no $key"; exit 1; }
done
[ "$(value KillSignal)" = SIGTERM ] || { echo "KillSignal is not SIGTERM"; exit 1; }
[ "$(value Restart)" = on-failure ] || { echo "Restart is not on-failure"; exit 1; }
# Above the default server.ShutdownTimeout of 10 s, with room to spare.
[ "$(value TimeoutStopSec)" -gt 10 ] || { echo "TimeoutStopSec is not above the drain's 10 s"; exit 1; }
echo "ok"
