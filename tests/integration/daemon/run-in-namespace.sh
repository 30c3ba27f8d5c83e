#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback interface up, inside a
# private session bus with an unlocked gnome-keyring (with-keyring.sh), or with kwalletd5 serving
# the Secret Service instead when the first argument is --kwallet (with-kwallet.sh). It runs in a
# process namespace of its own too, with its own /proc, so that whatever it starts (the daemons,
# the bus, the keyring or wallet, a display) ends with it however it ends: when the namespace's
# first process is killed, the kernel kills every other one.
set -eu
here=$(dirname "$(readlink -f "$0")")
if [ -z "${KORVANE_IN_NETNS:-}" ]; then
  exec env KORVANE_IN_NETNS=1 unshare -n -p -f --kill-child --mount-proc "$0" "$@"
fi
ip link set lo up
if [ "${1:-}" = "--kwallet" ]; then
  shift
  exec "$here/../with-kwallet.sh" "$@"
fi
exec "$here/../with-keyring.sh" "$@"
