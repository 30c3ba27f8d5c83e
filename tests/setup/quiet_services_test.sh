#!/usr/bin/env bash
# scripts/quiet-services on stand-in trees: a table of cases, each on a fresh stand-in root with its
# own /etc/systemd, unit files and package database. The real systemctl makes and (for the script's
# callers that still disable units) removes the links with --root on that tree, as it does without
# a running manager; stand-in dpkg-query, systemctl (for the running units) and rm answer for the
# packages, the manager and a link that cannot be removed.
#
# The cases: what an installation enabled is turned off, and only that (system and user units,
# wants links and aliases, masks left alone), a unit that would not go is tried again by the next
# restore; a snapshot that cannot read a folder; a unit whose Also= names a unit enabled before; an
# alias of a template with an instance enabled before; a run cut short before its restore; a unit
# someone else enabled meanwhile; a snapshot that fails; a daemon an init script started where
# systemd does not run the machine. Every case runs and is reported; the test fails if any does.
#   quiet_services_test.sh SOURCE_DIR [SCRIPT]   (SCRIPT: another quiet-services to try instead)
set -euo pipefail
root="$1"
script="${2:-$root/scripts/quiet-services}"
work=$(mktemp -d)
trap 'kill $(cat "$work"/*/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"  # the unreadable-folder case runs the snapshot as another user
mkdir "$work/bin"

# list-units, is-active and stop answer from the row's "active" file; "no-manager" makes
# list-units fail as without a reachable manager; enable and disable go to the real systemctl on
# the row's tree; "stuck" makes stuck.service refuse to go and stiff.service refuse to stop.
cat >"$work/bin/systemctl" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$W/calls"
unit="${!#}"
case " $* " in
  *" list-units "*)
    [ ! -e "$W/no-manager" ] || { echo "Failed to connect to bus: No such file or directory" >&2; exit 1; }
    sed 's/$/ loaded active running stand-in/' "$W/active"; exit 0 ;;
  *" is-active "*) grep -qxF "$unit" "$W/active"; exit ;;
  *" stop "*)
    [ "$unit" != stiff.service ] || [ ! -e "$W/stuck" ] || { echo "Job for stiff.service canceled." >&2; exit 1; }
    grep -vxF "$unit" "$W/active" >"$W/active.new" || true; mv "$W/active.new" "$W/active"; exit 0 ;;
  *" daemon-reload "*) exit 0 ;;
esac
[ "$unit" != stuck.service ] || [ ! -e "$W/stuck" ] || exit 1
exec /usr/bin/systemctl --root="$W/root" "$@"
STUB
# -W lists the row's installed packages, -L and -S answer from the files each package ships.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
case "$1" in
  -W) sed 's/^/installed\t/' "$W/installed" ;;
  -L) cat "$W/pkgs/$2" 2>/dev/null || { echo "dpkg-query: package '$2' is not installed" >&2; exit 1; } ;;
  -S) for p in "$W"/pkgs/*; do grep -qxF -- "$2" "$p" && echo "${p##*/}: $2" && exit 0; done; exit 1 ;;
  *) exit 1 ;;
esac
STUB
cat >"$work/bin/rm" <<'STUB'
#!/usr/bin/env bash
case "${!#}" in
  *stuck.service) [ ! -e "$W/stuck" ] || { echo "rm: cannot remove '${!#}': Operation not permitted" >&2; exit 1; } ;;
esac
exec /bin/rm "$@"
STUB
chmod 755 "$work/bin/"*

# A fresh row: $w holds the stand-in root ($R), its /etc/systemd ($etc), the package database, the
# running units and the calls to systemctl; systemd runs the machine unless the row says otherwise.
new_row() {
  w=$(mktemp -d "$work/row.XXXXXX")
  chmod 755 "$w"
  R="$w/root" etc="$w/root/etc/systemd"
  mkdir -p "$R/lib/systemd/system" "$R/usr/lib/systemd/user" "$etc/system" "$etc/user" "$w/pkgs" \
    "$w/run-systemd" "$w/state"
  : >"$w/installed"; : >"$w/active"; : >"$w/calls"
  marker="$w/run-systemd"
  snap="$w/state/services-snapshot"
}
qs() { W="$w" KORVANE_SYSTEMD_ETC="$etc" KORVANE_SYSTEMD_RUN="$marker" PATH="$work/bin:$PATH" "$script" "$@"; }
sysctl() { W="$w" /usr/bin/systemctl --root="$R" --quiet "$@" 2>/dev/null; }
fail() { echo "$*" >&2; exit 1; }

# unit FILE [INSTALL-LINE...]: a unit file under the stand-in root.
unit() {
  mkdir -p "$(dirname "$R$1")"
  { printf '[Unit]\nDescription=stand-in\n[Service]\nExecStart=/bin/true\n[Install]\n'
    printf '%s\n' "${@:2}"; } >"$R$1"
}
# package NAME FILE...: what NAME ships; installed NAME: NAME is installed now.
package() { printf '%s\n' "${@:2}" >"$w/pkgs/$1"; }
installed() { echo "$1" >>"$w/installed"; }
link() { mkdir -p "$(dirname "$etc/$1")"; ln -s "$2" "$etc/$1"; }
has_link() { [ -L "$etc/$1" ] || fail "$1 is gone"; }
no_link() { [ ! -L "$etc/$1" ] || fail "$1 stayed"; }
# restore_ok: a restore that succeeds; said LINE...: what it said, after which its snapshot is gone.
restore_ok() { qs restore "$snap" >"$w/said" 2>"$w/errors" || fail "restore failed: $(cat "$w/errors")"; }
said() {
  [ "$(cat "$w/said")" = "$(printf '%s\n' "$@")" ] || fail "restore said: $(cat "$w/said"); expected: $*"
  [ ! -e "$snap" ] || fail "the snapshot stayed after a restore that did everything"
}
turned_off() { echo "quiet-services: turned off$3 the $1 unit $2 that $4 enabled: the tests start their own"; }

# What an installation enabled goes, what was enabled before and every mask stay, and a unit that
# would not go or not stop is reported, kept in the snapshot and tried again by the next restore.
row_installation() {
  unit /lib/systemd/system/old.service "WantedBy=multi-user.target"
  unit /usr/lib/systemd/user/keep.socket "WantedBy=sockets.target"
  package old-pkg /lib/systemd/system/old.service; installed old-pkg
  package keep-pkg /usr/lib/systemd/user/keep.socket; installed keep-pkg
  link system/multi-user.target.wants/old.service /lib/systemd/system/old.service
  link user/sockets.target.wants/keep.socket /usr/lib/systemd/user/keep.socket
  link user/masked-before.service /dev/null
  echo old.service >"$w/active"
  qs snapshot "$snap"

  # The installation: a service with an alias, started; a user socket, service and timer; a unit
  # that will not go; a new mask; another link of a unit enabled before.
  unit /lib/systemd/system/ssh.service "WantedBy=multi-user.target" "Alias=sshd.service"
  unit /lib/systemd/system/stuck.service "WantedBy=multi-user.target"
  unit /lib/systemd/system/stiff.service "WantedBy=multi-user.target"
  for u in sound.socket sound.service clean.timer; do unit "/usr/lib/systemd/user/$u" "WantedBy=default.target"; done
  package ssh-pkg /lib /lib/systemd /lib/systemd/system /lib/systemd/system/ssh.service /usr/sbin/sshd
  package sound-pkg /usr/lib/systemd/user/sound.socket /usr/lib/systemd/user/sound.service /usr/lib/systemd/user/clean.timer
  package stuck-pkg /lib/systemd/system/stuck.service /lib/systemd/system/stiff.service
  installed ssh-pkg; installed sound-pkg; installed stuck-pkg
  link system/multi-user.target.wants/ssh.service /lib/systemd/system/ssh.service
  link system/sshd.service /lib/systemd/system/ssh.service
  link user/sockets.target.wants/sound.socket /usr/lib/systemd/user/sound.socket
  link user/default.target.wants/sound.service /usr/lib/systemd/user/sound.service
  link user/timers.target.wants/clean.timer /usr/lib/systemd/user/clean.timer
  link system/multi-user.target.wants/stuck.service /lib/systemd/system/stuck.service
  link system/multi-user.target.wants/stiff.service /lib/systemd/system/stiff.service
  link system/masked-now.service /dev/null
  link system/sockets.target.wants/old.service /lib/systemd/system/old.service
  printf '%s\n' ssh.service stiff.service >>"$w/active"
  touch "$w/stuck"

  local status=0 out
  out=$(qs restore "$snap" 2>"$w/errors") || status=$?
  grep -qF "could not turn off the system unit stuck.service (rm: cannot remove" "$w/errors" &&
    grep -qF "turn it off with: rm $etc/system/multi-user.target.wants/stuck.service" "$w/errors" ||
    fail "no line for stuck.service: $(cat "$w/errors")"
  grep -qF "could not stop stiff.service (Job for stiff.service canceled.): stop it with: systemctl stop stiff.service" \
    "$w/errors" || fail "no line for stiff.service: $(cat "$w/errors")"
  grep -qx "daemon-reload" "$w/calls" || fail "systemd was not told to read the links again"
  grep -qx "stop ssh.service" "$w/calls" || fail "ssh.service, started since, was not stopped"
  ! grep -q "old.service\|keep.socket" "$w/calls" || fail "touched a unit enabled before: $(cat "$w/calls")"
  for l in system/multi-user.target.wants/old.service system/sockets.target.wants/old.service \
    user/sockets.target.wants/keep.socket user/masked-before.service system/masked-now.service \
    system/multi-user.target.wants/stuck.service; do has_link "$l"; done
  for l in system/multi-user.target.wants/ssh.service system/sshd.service user/sockets.target.wants/sound.socket \
    user/default.target.wants/sound.service user/timers.target.wants/clean.timer; do no_link "$l"; done
  [ "$status" -eq 1 ] || fail "exit status $status, expected 1 for the unit that would not go"
  [ "$out" = "$(turned_off system ssh.service " and stopped" ssh-pkg; turned_off system stiff.service "" stuck-pkg
    turned_off user clean.timer "" sound-pkg
    turned_off user sound.service "" sound-pkg; turned_off user sound.socket "" sound-pkg)" ] || fail "said: $out"
  [ -e "$snap" ] || fail "the snapshot went although stuck.service did not"
  # The folders the installation made for its links go once they are empty; the others stay.
  for d in user/default.target.wants user/timers.target.wants; do [ ! -e "$etc/$d" ] || fail "$d stayed"; done
  for d in user/sockets.target.wants system/sockets.target.wants; do [ -d "$etc/$d" ] || fail "$d is gone"; done

  # The next restore finds only the unit that would not go and the one that would not stop, and
  # this time they do.
  rm "$w/stuck"
  restore_ok
  no_link system/multi-user.target.wants/stuck.service
  ! grep -qxF stiff.service "$w/active" || fail "stiff.service still runs"
  said "$(turned_off system stuck.service "" stuck-pkg)" "quiet-services: stopped the system unit stiff.service: the tests start their own"

  # Without a snapshot, a restore is an error and turns nothing off.
  ! qs restore "$snap" 2>/dev/null || fail "restore without a snapshot succeeded"
  has_link system/multi-user.target.wants/old.service
}

# A snapshot that cannot read a folder (made under root's umask 027) must not turn its units off.
row_unreadable_folder() {
  for u in ssh cron; do
    unit "/lib/systemd/system/$u.service" "WantedBy=multi-user.target"
    package "$u-pkg" "/lib/systemd/system/$u.service"; installed "$u-pkg"
    sysctl enable "$u.service"
  done
  chmod 777 "$w/state"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 750 "$etc/system/multi-user.target.wants"
    runuser -u nobody -- env W="$w" KORVANE_SYSTEMD_ETC="$etc" KORVANE_SYSTEMD_RUN="$marker" \
      PATH="$work/bin:$PATH" "$script" snapshot "$snap" 2>"$w/errors" || true
  else
    chmod 000 "$etc/system/multi-user.target.wants"
    qs snapshot "$snap" 2>"$w/errors" || true
    chmod 755 "$etc/system/multi-user.target.wants"
  fi
  grep -q "multi-user.target.wants" "$w/errors" || fail "the snapshot did not say what it could not read: $(cat "$w/errors")"
  qs restore "$snap" >/dev/null 2>&1 || true
  has_link system/multi-user.target.wants/ssh.service
  has_link system/multi-user.target.wants/cron.service
}

# A socket enabled before stays when the installation enables the service whose Also= names it.
# Its package was removed but not purged, which keeps its links, and the run installs it again.
row_also() {
  unit /lib/systemd/system/snd.socket "WantedBy=sockets.target"
  unit /lib/systemd/system/snd.service "WantedBy=multi-user.target" "Also=snd.socket"
  package snd-pkg /lib/systemd/system/snd.socket /lib/systemd/system/snd.service
  sysctl enable snd.socket
  qs snapshot "$snap"
  installed snd-pkg
  sysctl enable snd.service
  restore_ok
  has_link system/sockets.target.wants/snd.socket
  no_link system/multi-user.target.wants/snd.service
  said "$(turned_off system snd.service "" snd-pkg)"
}

# An alias of a template goes alone: the template's instance enabled before stays.
row_template_alias() {
  unit "/lib/systemd/system/x@.service" "WantedBy=multi-user.target"
  package x-pkg "/lib/systemd/system/x@.service"
  sysctl enable x@a.service
  qs snapshot "$snap"
  installed x-pkg
  link "system/y@.service" "/lib/systemd/system/x@.service"
  restore_ok
  has_link "system/multi-user.target.wants/x@a.service"
  no_link "system/y@.service"
  said "$(turned_off system x@.service "" x-pkg)"
}

# A run killed during its installation never restores; the next run's snapshot must not count what
# that installation enabled as enabled before.
row_interrupted_run() {
  unit /lib/systemd/system/ssh.service "WantedBy=multi-user.target" "Alias=sshd.service"
  package ssh-pkg /lib/systemd/system/ssh.service
  qs snapshot "$snap"
  installed ssh-pkg
  sysctl enable ssh.service
  echo ssh.service >"$w/active"
  qs snapshot "$snap" >/dev/null  # the next run
  restore_ok
  no_link system/multi-user.target.wants/ssh.service
  no_link system/sshd.service
  said "$(turned_off system ssh.service " and stopped" ssh-pkg)"
}

# A timer an admin enabled and started during the installation stays enabled and running.
row_enabled_meanwhile() {
  unit /lib/systemd/system/backup.timer "WantedBy=timers.target"
  unit /lib/systemd/system/ssh.service "WantedBy=multi-user.target"
  package backup-pkg /lib/systemd/system/backup.timer; installed backup-pkg
  package ssh-pkg /lib/systemd/system/ssh.service
  qs snapshot "$snap"
  installed ssh-pkg
  sysctl enable ssh.service
  sysctl enable backup.timer
  echo backup.timer >"$w/active"
  restore_ok
  has_link system/timers.target.wants/backup.timer
  grep -qxF backup.timer "$w/active" || fail "backup.timer was stopped"
  no_link system/multi-user.target.wants/ssh.service
  said "$(turned_off system ssh.service "" ssh-pkg)"
}

# Where systemctl cannot reach the manager, the snapshot says so and leaves no snapshot behind. As
# root the snapshot runs in a mount namespace of its own whose /run says that systemd runs the
# machine, so that the machine's own /run/systemd/system is what the script looks at.
row_failing_snapshot() {
  unit /lib/systemd/system/ssh.service "WantedBy=multi-user.target"
  package ssh-pkg /lib/systemd/system/ssh.service
  touch "$w/no-manager"
  local namespace=()
  if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    namespace=(unshare -m bash -c 'mount -t tmpfs stand-in /run && mkdir -p /run/systemd/system && exec "$@"' run)
    marker=/run/systemd/system
  fi
  ! "${namespace[@]}" env W="$w" KORVANE_SYSTEMD_ETC="$etc" KORVANE_SYSTEMD_RUN="$marker" PATH="$work/bin:$PATH" \
    "$script" snapshot "$snap" 2>"$w/errors" || fail "the snapshot succeeded"
  grep -q "systemctl.*Failed to connect to bus.*: run it as root where systemctl reaches systemd" "$w/errors" ||
    fail "the snapshot did not say what failed and what to do: $(cat "$w/errors")"
  [ ! -e "$snap" ] || fail "a failed snapshot left $snap behind"
}

# Where systemd does not run the machine, a daemon that the init script of a package installed
# since started is stopped through that script; a daemon of a package there before stays.
row_init_script() {
  marker="$w/no-systemd"
  local d
  for d in sndd keepd; do
    mkdir -p "$R/usr/sbin" "$R/etc/init.d"
    cp /usr/bin/sleep "$R/usr/sbin/$d"
    cat >"$R/etc/init.d/$d" <<SCRIPT
#!/bin/sh
case "\$1" in
  start) $R/usr/sbin/$d 300 </dev/null >/dev/null 2>&1 & echo \$! >$w/$d.pid ;;
  stop) kill "\$(cat $w/$d.pid)" ;;
esac
SCRIPT
    chmod 755 "$R/etc/init.d/$d"
    package "$d-pkg" "$R/etc/init.d/$d" "$R/usr/sbin/$d"
  done
  installed keepd-pkg
  qs snapshot "$snap"
  installed sndd-pkg
  "$R/etc/init.d/sndd" start; "$R/etc/init.d/keepd" start
  restore_ok
  local pid i
  pid=$(cat "$w/sndd.pid")
  for i in $(seq 50); do
    [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] || break
    sleep 0.1
  done
  [ "$i" -lt 50 ] || fail "sndd still runs"
  kill -0 "$(cat "$w/keepd.pid")" || fail "keepd, of a package there before, was stopped"
  said "quiet-services: stopped sndd that sndd-pkg started: the tests start their own"
}

failed=()
for row in installation unreadable_folder also template_alias interrupted_run enabled_meanwhile \
  failing_snapshot init_script; do
  new_row
  # Each row in a subshell of its own, where set -e holds, so that any failing step fails the row.
  set +e
  (set -e; "row_$row") >"$w/out" 2>&1
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    echo "ok   $row$(sed 's/^/: /' "$w/out")"
  else
    echo "FAIL $row: $(tail -n1 "$w/out")"
    failed+=("$row")
  fi
done
[ "${#failed[@]}" -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
echo "ok"
