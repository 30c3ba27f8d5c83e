#!/bin/sh
# Runs a command with a private D-Bus daemon of the system type, named by DBUS_SYSTEM_BUS_ADDRESS.
# Its policy lets every connection own any name and call anything, so stand-ins of system
# services (python3-dbusmock) can take their well-known names on it.
#
#   with-system-bus.sh COMMAND...
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/korvane-sysbus-XXXXXX")
cat > "$root/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$root/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$root/system.conf" --nofork --nopidfile --print-address=3 3>"$root/address" 2>"$root/daemon.log" &
daemon=$!
cleanup() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT INT TERM
i=0
until [ -s "$root/address" ] && [ -S "$root/system_bus_socket" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "with-system-bus: dbus-daemon did not start" >&2
    exit 1
  fi
  sleep 0.05
done
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/system_bus_socket"
export DBUS_SYSTEM_BUS_ADDRESS
status=0
"$@" || status=$?
exit "$status"
