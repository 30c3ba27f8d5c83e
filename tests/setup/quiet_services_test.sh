#!/usr/bin/env bash
# scripts/quiet-services on a stand-in /etc/systemd and a stand-in systemctl: a restore turns off
# each unit enabled after the snapshot (system and user units, sockets, services, timers, through
# wants links or aliases), leaves what was enabled before and every mask alone, says so one line
# per unit, and reports a unit it could not turn off without giving up on the others.
set -euo pipefail
root="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
etc="$work/etc"
mkdir -p "$work/bin" "$etc/system/multi-user.target.wants" "$etc/user/sockets.target.wants" \
  "$etc/user/default.target.wants" "$etc/user/timers.target.wants"

# systemctl [--global] --quiet --no-reload disable UNIT: removes the unit's links in its scope, as
# the real one does without a running manager; "stuck.service" cannot be disabled.
cat > "$work/bin/systemctl" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$WORK/calls"
scope=system
[ "$1" != --global ] || scope=user
unit="${!#}"
[ "$unit" != stuck.service ] || exit 1
find "$ETC/$scope" -type l | while read -r link; do
  if [ "${link##*/}" = "$unit" ] || [ "$(basename "$(readlink "$link")")" = "$unit" ]; then rm "$link"; fi
done
STUB
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
chmod +x "$work/bin/systemctl" "$work/bin/dpkg-query"
run() { WORK="$work" ETC="$etc" KORVANE_SYSTEMD_ETC="$etc" PATH="$work/bin:$PATH" "$root/scripts/quiet-services" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Before: a system service and a user socket the user had enabled, and a user mask.
ln -s /lib/systemd/system/old.service "$etc/system/multi-user.target.wants/old.service"
ln -s /usr/lib/systemd/user/keep.socket "$etc/user/sockets.target.wants/keep.socket"
ln -s /dev/null "$etc/user/masked-before.service"
run snapshot "$work/snapshot"

# The installation: a service with an alias, a user socket and service and timer, one unit that
# will not go, a new mask, and another link of a unit enabled before.
ln -s /lib/systemd/system/ssh.service "$etc/system/multi-user.target.wants/ssh.service"
ln -s /lib/systemd/system/ssh.service "$etc/system/sshd.service"
ln -s /usr/lib/systemd/user/sound.socket "$etc/user/sockets.target.wants/sound.socket"
ln -s /usr/lib/systemd/user/sound.service "$etc/user/default.target.wants/sound.service"
ln -s /usr/lib/systemd/user/clean.timer "$etc/user/timers.target.wants/clean.timer"
ln -s /lib/systemd/system/stuck.service "$etc/system/multi-user.target.wants/stuck.service"
ln -s /dev/null "$etc/system/masked-now.service"
mkdir -p "$etc/system/sockets.target.wants"
ln -s /lib/systemd/system/old.service "$etc/system/sockets.target.wants/old.service"

status=0
output=$(run restore "$work/snapshot" 2>"$work/errors") || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, expected 1 for the unit that would not go"
expected='setup: turned off the system unit ssh.service: the tests start their own
setup: turned off the user unit clean.timer: the tests start their own
setup: turned off the user unit sound.service: the tests start their own
setup: turned off the user unit sound.socket: the tests start their own'
[ "$output" = "$expected" ] || fail "said:
$output
expected:
$expected"
grep -q "could not turn off the system unit stuck.service; turn it off with: systemctl disable stuck.service" \
  "$work/errors" || fail "no line for stuck.service: $(cat "$work/errors")"
grep -q -- "--global --quiet --no-reload disable sound.socket" "$work/calls" || fail "user units not disabled globally"
if grep -qE "old.service|keep.socket|masked" "$work/calls"; then fail "touched a unit enabled before: $(cat "$work/calls")"; fi
for link in system/multi-user.target.wants/old.service user/sockets.target.wants/keep.socket \
  user/masked-before.service system/masked-now.service; do
  [ -L "$etc/$link" ] || fail "$link is gone"
done
for link in system/sshd.service user/sockets.target.wants/sound.socket user/timers.target.wants/clean.timer; do
  [ ! -L "$etc/$link" ] || fail "$link stayed"
done

# A second restore finds only the unit that would not go.
: > "$work/calls"
output=$(run restore "$work/snapshot" 2>/dev/null) || true
[ -z "$output" ] || fail "second restore said: $output"
[ "$(cat "$work/calls")" = "--quiet --no-reload disable stuck.service" ] || fail "second restore ran: $(cat "$work/calls")"

# A snapshot that cannot be read is an error, not an empty one that would turn everything off.
if run restore "$work/no-such-snapshot" 2>/dev/null; then fail "restore without a snapshot succeeded"; fi
[ -L "$etc/system/multi-user.target.wants/old.service" ] || fail "restore without a snapshot turned units off"
echo "ok"
