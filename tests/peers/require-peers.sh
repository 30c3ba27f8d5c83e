#!/usr/bin/env bash
# Runs an interoperability test once the reference peers it drives are present, and fails with a
# message naming what is missing otherwise, so that a missing peer never reads as a pass.
#   require-peers.sh NODE PEERS_DIR PACKAGE[,PACKAGE...] -- COMMAND [ARGS...]
set -uo pipefail
node="$1" peers_dir="$2" packages="$3"
shift 3
[ "${1:-}" = "--" ] && shift

fail() {
  echo "interop: $1; install the reference peers with ./scripts/setup" >&2
  exit 1
}

if [ ! -x "$node" ] && ! command -v "$node" >/dev/null 2>&1; then
  fail "node ($node) is not installed"
fi
[ -d "$peers_dir/node_modules" ] || fail "the reference peers are not installed ($peers_dir/node_modules is missing)"
IFS=',' read -ra wanted <<<"$packages"
for package in "${wanted[@]}"; do
  [ -n "$package" ] || continue
  [ -f "$peers_dir/node_modules/$package/package.json" ] ||
    fail "the reference peer $package is not installed in $peers_dir/node_modules"
done
exec "$@"
