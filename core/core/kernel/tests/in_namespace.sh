#!/bin/sh
# Runs a test in a network namespace of its own (loopback and a veth pair up) so that local
# discovery and the transport's listening stay inside; without namespaces the test runs as it is
# and skips what needs one.
if unshare --net --mount true 2>/dev/null; then
  exec "$(dirname "$0")/../../../../tests/integration/with-veth-namespace.sh" "$@"
fi
exec "$@"
