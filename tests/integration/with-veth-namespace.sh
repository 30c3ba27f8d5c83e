#!/bin/sh
# Runs a command in a network (and mount) namespace of its own, with /sys remounted so that
# /sys/class/net shows that namespace, and a veth pair kv0 (10.77.0.1/24) - kv1 up in it.
# Traffic the command sends there never leaves the namespace. The pair carries no IPv6, so that
# the kernel's own link announcements do not show in the interface counters the tests read.
#
#   with-veth-namespace.sh COMMAND...
set -eu
if [ "${KORVANE_IN_VETH_NAMESPACE:-}" != 1 ]; then
  KORVANE_IN_VETH_NAMESPACE=1 exec unshare --net --mount "$0" "$@"
fi
mount -t sysfs sysfs /sys
ip link set lo up
ip link add kv0 type veth peer name kv1
for end in kv0 kv1; do echo 1 > "/proc/sys/net/ipv6/conf/$end/disable_ipv6"; done
ip addr add 10.77.0.1/24 dev kv0
ip link set kv0 up
ip link set kv1 up
exec "$@"
