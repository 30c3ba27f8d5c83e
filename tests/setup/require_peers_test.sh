#!/usr/bin/env bash
# tests/peers/require-peers.sh: with the reference peers missing an interop test fails with a
# message naming the missing peer and the set-up command; with them present the test runs and its
# own status comes back.
set -euo pipefail
root="$1"
wrapper="$root/tests/peers/require-peers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node=$(command -v node || echo /bin/true)
failures=0

expect_failure() {  # description, expected text, wrapper arguments...
  local what="$1" text="$2" out status=0
  shift 2
  out=$("$wrapper" "$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ] || [[ "$out" != *"$text"* ]] || [[ "$out" != *"./scripts/setup"* ]] ||
     [[ "$out" == *"test ran"* ]]; then
    echo "FAIL: $what: status $status, output: $out" >&2
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/none" "$work/some/node_modules/ts-mls" "$work/some/node_modules/@libp2p/mdns"
echo '{}' > "$work/some/node_modules/ts-mls/package.json"
echo '{}' > "$work/some/node_modules/@libp2p/mdns/package.json"

expect_failure "no node_modules" "node_modules is missing" \
  "$node" "$work/none" ts-mls -- echo "test ran"
expect_failure "one package missing" "reference peer @libp2p/dcutr is not installed" \
  "$node" "$work/some" "ts-mls,@libp2p/dcutr" -- echo "test ran"
expect_failure "no node" "node (/nonexistent/node) is not installed" \
  /nonexistent/node "$work/some" ts-mls -- echo "test ran"

out=$("$wrapper" "$node" "$work/some" "ts-mls,@libp2p/mdns" -- echo "test ran")
[ "$out" = "test ran" ] || { echo "FAIL: present peers: $out" >&2; failures=$((failures + 1)); }
status=0
"$wrapper" "$node" "$work/some" ts-mls -- sh -c 'exit 3' || status=$?
[ "$status" -eq 3 ] || { echo "FAIL: the test's own status was $status, not 3" >&2; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "0 passed, $failures failed"
  exit 1
fi
echo "5 passed, 0 failed"
