#!/bin/sh
# Runs a command inside a private D-Bus session bus on which gnome-keyring serves the Secret
# Service with its login collection unlocked. HOME and the XDG folders point into a fresh
# temporary directory, so parallel runs never share a keyring.
#
#   with-keyring.sh COMMAND...   run COMMAND in the session
#   with-keyring.sh --bus-only COMMAND...   the same private bus and folders, without a keyring
#   with-keyring.sh --restart    (from inside the session) stop the keyring and start it again,
#                                unlocked, on the same keyring files
#
# The command sees KORVANE_KEYRING_RESTART, the command line that restarts the keyring.
set -eu
self=$(readlink -f "$0")
password="korvane-test-keyring"

start_keyring() {
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  echo $! > "$KORVANE_KEYRING_ROOT/keyring.pid"
  # Wait until the service owns its name and the login collection answers.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      echo "with-keyring: gnome-keyring did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
}

stop_keyring() {
  pid=$(cat "$KORVANE_KEYRING_ROOT/keyring.pid" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  # Wait until the name is released so that the next start can take it.
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
}

if [ "${1:-}" = "--restart" ]; then
  stop_keyring
  start_keyring
  exit 0
fi

bus_only=0
if [ "${1:-}" = "--bus-only" ]; then
  bus_only=1
  shift
fi

if [ -z "${KORVANE_KEYRING_SESSION:-}" ]; then
  KORVANE_KEYRING_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/korvane-keyring-XXXXXX")
  export KORVANE_KEYRING_ROOT
  export HOME="$KORVANE_KEYRING_ROOT/home"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$KORVANE_KEYRING_ROOT/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A session bus without service activation: only the keyring started here serves secrets.
  cat > "$KORVANE_KEYRING_ROOT/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$KORVANE_KEYRING_ROOT</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  if [ "$bus_only" = 1 ]; then set -- --bus-only "$@"; fi
  exec dbus-run-session --config-file="$KORVANE_KEYRING_ROOT/bus.conf" -- env KORVANE_KEYRING_SESSION=1 "$self" "$@"
fi
export KORVANE_KEYRING_RESTART="$self --restart"

cleanup() {
  stop_keyring
  rm -rf "$KORVANE_KEYRING_ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ "$bus_only" = 1 ] || start_keyring
status=0
"$@" || status=$?
exit $status
