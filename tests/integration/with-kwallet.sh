#!/bin/sh
# Runs a command inside a private D-Bus session bus (with-keyring.sh --bus-only: fresh HOME and XDG
# folders, no service activation) on which kwalletd5 serves the Secret Service, with a private Xvfb
# display for the dialogs it shows. Run by root, all of it runs in a process namespace of its own.
#
#   with-kwallet.sh COMMAND...              the wallet "kdewallet" exists and is open, as after a
#                                           login that opened it
#   with-kwallet.sh --no-wallet COMMAND...  kwalletd5 runs, no wallet exists yet
#
# From inside the session, $KORVANE_KWALLET names this script for these steps:
#   open        opens "kdewallet" the way the login module does (pamOpen with the password's hash)
#   close       closes "kdewallet" as the wallet manager's "Close" does
#   restart     stops kwalletd5 and starts it again (every wallet closed)
#   reset [--no-wallet]  starts over: kwalletd5 restarted without any wallet, then (unless
#               --no-wallet) "kdewallet" made and opened as at the session's start
#   new-wallet  answers kwalletd5's new-wallet dialog when it shows: a classic (blowfish) wallet
#               with the test password
#   unlock      answers kwalletd5's password dialog when it shows, with the test password
#   dismiss     dismisses kwalletd5's dialog when it shows (Escape)
#
# KORVANE_BUS_MONITOR=FILE (see with-keyring.sh) records every message on the session's bus.
set -eu
self=$(readlink -f "$0")
here=$(dirname "$self")
password="korvane-test-wallet"
wallet="kdewallet"
dest="org.kde.kwalletd5"
path="/modules/kwalletd5"

fail() {
  echo "with-kwallet: $*" >&2
  exit 1
}

has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

kwallet_call() {
  method=$1
  shift
  dbus-send --session --print-reply --dest=$dest $path "org.kde.KWallet.$method" "$@" >/dev/null 2>&1
}

start_kwallet() {
  kwalletd5 >>"$KORVANE_KWALLET_ROOT/kwalletd5.log" 2>&1 &
  started=$!
  echo $started > "$KORVANE_KWALLET_ROOT/kwalletd5.pid"
  i=0
  until has_name org.freedesktop.secrets && has_name $dest; do
    i=$((i + 1))
    if [ "$i" -gt 400 ]; then
      state=ended
      if kill -0 $started 2>/dev/null; then state=running; fi
      fail "kwalletd5 did not start ($state; display $DISPLAY): $(tail -n 5 "$KORVANE_KWALLET_ROOT/kwalletd5.log")"
    fi
    sleep 0.05
  done
}

stop_kwallet() {
  pid=$(cat "$KORVANE_KWALLET_ROOT/kwalletd5.pid" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  # kwalletd5 writes an open wallet's entries to disk only every few seconds (their attributes at
  # once) and not when it is killed: closing the wallets first writes them, so that a
  # restart here loses nothing.
  kwallet_call closeAllWallets || true
  kill "$pid" 2>/dev/null || true
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
  # One that hangs is not left holding the names.
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  # Its names are gone once the bus saw it leave.
  i=0
  while has_name $dest && [ "$i" -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
  rm -f "$KORVANE_KWALLET_ROOT/kwalletd5.pid"
}

# The login module's key: PBKDF2-SHA512 of the password over the wallet's 56-byte salt (made on
# first use), 50000 rounds, 56 bytes; kwalletd5 derives the same key from the password typed into
# its dialog. Printed as dbus-send's byte list.
password_hash() {
  salt="$XDG_DATA_HOME/kwalletd/$wallet.salt"
  mkdir -p "$XDG_DATA_HOME/kwalletd"
  [ -s "$salt" ] || head -c 56 /dev/urandom > "$salt"
  openssl kdf -keylen 56 -kdfopt digest:SHA512 -kdfopt "pass:$password" \
    -kdfopt "hexsalt:$(od -An -v -tx1 "$salt" | tr -d ' \n')" -kdfopt iter:50000 PBKDF2 |
    head -n 1 | sed 's/^/0x/; s/:/,0x/g'
}

is_open() {
  dbus-send --session --print-reply --dest=$dest $path org.kde.KWallet.isOpen "string:$wallet" 2>/dev/null |
    grep -q "boolean true"
}

open_wallet() {
  hash=$(password_hash)
  # pamOpen sends no reply.
  dbus-send --session --type=method_call --dest=$dest $path org.kde.KWallet.pamOpen "string:$wallet" "array:byte:$hash" int32:0 ||
    fail "pamOpen failed"
  i=0
  until is_open; do
    i=$((i + 1))
    [ "$i" -le 200 ] || fail "the wallet did not open"
    sleep 0.05
  done
}

close_wallet() {
  kwallet_call close "string:$wallet" boolean:true || fail "close failed"
  ! is_open || fail "the wallet stayed open"
}

# Visible kwalletd5 windows, one id a line.
dialogs() {
  xdotool search --onlyvisible --classname kwalletd5 2>/dev/null || true
}

# Waits up to 20 s for a kwalletd5 window other than $1; prints its id.
wait_dialog() {
  i=0
  while :; do
    for w in $(dialogs); do
      if [ "$w" != "${1:-}" ]; then
        echo "$w"
        return 0
      fi
    done
    i=$((i + 1))
    [ "$i" -le 200 ] || fail "no kwalletd5 dialog showed"
    sleep 0.1
  done
}

# A password (typed twice where the dialog asks to verify it), then Return.
type_password() {
  xdotool windowfocus --sync "$1" type --delay 10 "$password"
  if [ "${2:-}" = verify ]; then
    xdotool key Tab type --delay 10 "$password"
  fi
  xdotool key Return
}

answer_new_wallet() {
  # The wizard's first page offers a classic (blowfish) or a GPG wallet; without a GPG key only the
  # classic one can be made. Choosing it turns "Next" into "Finish", the default button.
  wizard=$(wait_dialog) || exit 1
  sleep 0.3
  xdotool mousemove --window "$wizard" 110 167 click 1
  sleep 0.2
  xdotool windowfocus --sync "$wizard" key Return
  # Then the new wallet's password, typed twice.
  asking=$(wait_dialog "$wizard") || exit 1
  type_password "$asking" verify
}

# A wallet made at an earlier login, now opened: kwalletd5 lists a wallet as a Secret Service
# collection only from its next start on.
first_login() {
  open_wallet
  stop_kwallet
  start_kwallet
  open_wallet
}

reset() {
  stop_kwallet
  rm -rf "$XDG_DATA_HOME/kwalletd" "$XDG_CONFIG_HOME/kwalletrc"
  start_kwallet
  [ "${1:-}" = "--no-wallet" ] || first_login
}

answer_unlock() {
  asking=$(wait_dialog) || exit 1
  type_password "$asking"
}

dismiss() {
  asking=$(wait_dialog) || exit 1
  xdotool windowfocus --sync "$asking" key Escape
}

case "${1:-}" in
  open|close|restart|reset|new-wallet|unlock|dismiss)
    [ -n "${KORVANE_KWALLET_ROOT:-}" ] || fail "$1: only inside a with-kwallet.sh session"
    # With the folders kwalletd5 was started in (with-keyring.sh's, under the session's root),
    # whatever the caller's are.
    export HOME="$KORVANE_KWALLET_ROOT/home" XDG_RUNTIME_DIR="$KORVANE_KWALLET_ROOT/run"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
    case "$1" in
      open) open_wallet ;;
      close) close_wallet ;;
      restart) stop_kwallet; start_kwallet ;;
      reset) reset "${2:-}" ;;
      new-wallet) answer_new_wallet ;;
      unlock) answer_unlock ;;
      dismiss) dismiss ;;
    esac
    exit 0
    ;;
esac

if [ -z "${KORVANE_KWALLET_ROOT:-}${KORVANE_KEYRING_ROOT:-}" ] && [ "$$" != 1 ] && [ "$(id -u)" = 0 ]; then
  # A process namespace of its own, with its own /proc, where root can make one: the bus, kwalletd5
  # and the display then end with the command however it ends, since the kernel kills every process
  # of the namespace once its first one is gone. (Inside one already, this script is its first.)
  exec unshare -p -f --kill-child --mount-proc "$self" "$@"
fi
if [ -z "${KORVANE_KWALLET_ROOT:-}" ]; then
  # First the private bus and folders, then this script again inside them.
  [ -n "${KORVANE_KEYRING_ROOT:-}" ] || exec "$here/with-keyring.sh" --bus-only "$self" "$@"
  KORVANE_KWALLET_ROOT="$KORVANE_KEYRING_ROOT"
  export KORVANE_KWALLET_ROOT
fi
export KORVANE_KWALLET="$self"

no_wallet=0
if [ "${1:-}" = "--no-wallet" ]; then
  no_wallet=1
  shift
fi

xvfb_pid=
status=1
cleanup() {
  if [ "$status" != 0 ] && [ -s "$KORVANE_KWALLET_ROOT/kwalletd5.log" ]; then
    echo "with-kwallet: the end of kwalletd5's log:" >&2
    tail -n 20 "$KORVANE_KWALLET_ROOT/kwalletd5.log" >&2
  fi
  stop_kwallet
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$here/display.sh"
start_display "$KORVANE_KWALLET_ROOT" || fail "no display"

start_kwallet
[ "$no_wallet" = 1 ] || first_login
status=0
"$@" || status=$?
exit $status
