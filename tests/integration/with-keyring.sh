#!/bin/sh
# Runs a command inside a private D-Bus session bus on which gnome-keyring serves the Secret
# Service with its login collection unlocked. HOME and the XDG folders point into a fresh
# temporary directory, so parallel runs never share a keyring.
#
#   with-keyring.sh COMMAND...   run COMMAND in the session
#   with-keyring.sh --bus-only COMMAND...   the same private bus and folders, without a keyring
#   with-keyring.sh --prompter COMMAND...   the same with a private Xvfb display (DISPLAY) on which
#                                gnome-keyring's own prompter (gcr-prompter, started by the bus when
#                                the keyring asks for it) shows its dialogs
#   with-keyring.sh --restart [--locked]   (from inside the session) stop the keyring and start it
#                                again on the same keyring files, unlocked (or locked, as after a
#                                login that did not unlock it); the login keyring's password is
#                                KORVANE_KEYRING_PASSWORD
#
# The command sees KORVANE_KEYRING_RESTART, the command line that restarts the keyring.
# KORVANE_BUS_MONITOR=FILE (off by default) writes every message on the bus to FILE
# (dbus-monitor), for a look at what went over it.
set -eu
self=$(readlink -f "$0")
password="korvane-test-keyring"

start_keyring() {
  if [ "${1:-}" = "--locked" ]; then
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
  else
    printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  fi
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
  start_keyring "${2:-}"
  exit 0
fi

mode=
case "${1:-}" in
  --bus-only|--prompter) mode=$1; shift ;;
esac

if [ -z "${KORVANE_KEYRING_SESSION:-}" ]; then
  KORVANE_KEYRING_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/korvane-keyring-XXXXXX")
  export KORVANE_KEYRING_ROOT
  export HOME="$KORVANE_KEYRING_ROOT/home"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$KORVANE_KEYRING_ROOT/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A session bus that activates nothing but the keyring's prompter, where asked for: only the
  # keyring started here serves secrets.
  services=
  if [ "$mode" = --prompter ]; then
    mkdir -p "$KORVANE_KEYRING_ROOT/services"
    cp /usr/share/dbus-1/services/org.gnome.keyring.SystemPrompter.service "$KORVANE_KEYRING_ROOT/services/"
    services="  <servicedir>$KORVANE_KEYRING_ROOT/services</servicedir>"
  fi
  cat > "$KORVANE_KEYRING_ROOT/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$KORVANE_KEYRING_ROOT</listen>
  <auth>EXTERNAL</auth>
$services
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  if [ -n "$mode" ]; then set -- "$mode" "$@"; fi
  exec dbus-run-session --config-file="$KORVANE_KEYRING_ROOT/bus.conf" -- env KORVANE_KEYRING_SESSION=1 "$self" "$@"
fi
export KORVANE_KEYRING_RESTART="$self --restart" KORVANE_KEYRING_PASSWORD="$password"

monitor_pid=
xvfb_pid=
cleanup() {
  stop_keyring
  [ -z "$monitor_pid" ] || kill "$monitor_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$KORVANE_KEYRING_ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "${KORVANE_BUS_MONITOR:-}" ]; then
  dbus-monitor --session >"$KORVANE_BUS_MONITOR" 2>&1 &
  monitor_pid=$!
  # It watches from the first message of the session's own programs on.
  i=0
  until [ -s "$KORVANE_BUS_MONITOR" ] || [ "$i" -gt 100 ]; do i=$((i + 1)); sleep 0.05; done
fi
if [ "$mode" = --prompter ]; then
  . "$(dirname "$self")/display.sh"
  start_display "$KORVANE_KEYRING_ROOT" || exit 1
  # The prompter the bus starts shows its dialogs there.
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.UpdateActivationEnvironment "dict:string:string:DISPLAY,$DISPLAY,NO_AT_BRIDGE,1" >/dev/null
fi
[ "$mode" = --bus-only ] || start_keyring
status=0
"$@" || status=$?
exit $status
