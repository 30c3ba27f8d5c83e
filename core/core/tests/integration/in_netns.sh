#!/bin/sh
# Runs a test inside a fresh user and network namespace holding two overlay-like tun interfaces:
# tun7 with 100.101.102.103 and tun8 with fd7a:115c:a1e0::5. Without namespaces the test skips.
test_binary="$1"
shift
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c '
    ip tuntap add tun8 mode tun && ip addr add fd7a:115c:a1e0::5/128 dev tun8 &&
    ip tuntap add tun7 mode tun && ip addr add 100.101.102.103/32 dev tun7 &&
    ip tuntap add eth9 mode tun && ip addr add 100.64.0.1/32 dev eth9 || exit 1
    KORVANE_OVERLAY_NETNS=1 exec "$0" "$@"' "$test_binary" "$@"
fi
exec "$test_binary" "$@"
