#!/usr/bin/env bash
# On this machine itself, as root: the set-up leaves no service of the packages it installs
# enabled or running, and leaves a service the user enabled as it was. It purges the packages that
# ship such services, runs `./scripts/setup --no-build`, checks that none of their units is
# enabled, that the installation left sshd stopped (where it was stopped) and that the programs the tests use
# are there; then enables ssh.service by hand, purges pulseaudio, runs the set-up again and checks
# that ssh.service stayed enabled. At the end it puts the links of these units under /etc/systemd
# back as they were, starts sshd again if it was running, and checks that the whole tree of links
# and folders under /etc/systemd is the same as before. It changes the machine, so the suite does
# not run it: run it when asked.
#   tests/setup/services_check.sh --yes
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."

packages=(openssh-server pulseaudio gnome-keyring pipewire pipewire-pulse wireplumber)
system_units=(ssh.service ssh.socket)
user_units=(pulseaudio.service pulseaudio.socket pipewire.service pipewire.socket pipewire-pulse.service
  pipewire-pulse.socket wireplumber.service gnome-keyring-daemon.service gnome-keyring-daemon.socket
  gcr-ssh-agent.service gcr-ssh-agent.socket)
programs=(/usr/sbin/sshd /usr/bin/pulseaudio /usr/bin/pipewire /usr/bin/pipewire-pulse /usr/bin/wireplumber
  /usr/bin/gnome-keyring-daemon)
snapshot=/var/lib/korvane-setup/services-snapshot

# The installed packages a purge of these removes too because they depend on them; the set-up
# installs again only those in its list.
dependents=$(LC_ALL=C apt-get -s purge "${packages[@]}" 2>/dev/null |
  awk '$1 == "Purg" { print $2 }' | grep -vxF -f <(printf '%s\n' "${packages[@]}") | tr '\n' ' ' || true)
if [ "${1:-}" != --yes ]; then
  cat >&2 <<WARN
services_check: this purges ${packages[*]}, then installs them again through ./scripts/setup.
services_check: a purge removes their configuration with them: the SSH host keys (/etc/ssh/ssh_host_*; the new ones differ, so SSH clients warn of a changed host key) and sshd's configuration (/etc/ssh/sshd_config and sshd_config.d), and the sound servers' and keyring's configuration under /etc.
services_check: it also purges the installed packages that depend on them: ${dependents:-none on this machine}${dependents:+; the set-up installs again only those it needs}.
services_check: sshd may stop during the check; it starts again at the end if it was running. Run it as root with --yes
WARN
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "services_check: run it as root" >&2; exit 2; }

systemd_runs() { [ -d /run/systemd/system ]; }
# systemctl is-enabled answers "enabled" for an enabled unit, something else (or nothing, for a
# unit it does not know) otherwise.
state() {  # [--global] unit
  systemctl "${@:1:$#-1}" is-enabled "${!#}" 2>/dev/null || true
}
# Whether the machine's own sshd runs: systemd's unit, or the init script's pid file where systemd
# does not run (the tests' private sshd servers do not count).
sshd_runs() {
  if systemd_runs; then
    systemctl --quiet is-active ssh.service 2>/dev/null || systemctl --quiet is-active ssh.socket 2>/dev/null
  else
    [ -x /etc/init.d/ssh ] && /etc/init.d/ssh status >/dev/null 2>&1
  fi
}
# The tree under /etc/systemd: every link with its target, and every folder (with no target).
links() { find /etc/systemd \( -type l -printf '%p\t%l\n' \) -o \( -type d -printf '%p\t\n' \) | sort; }
# A link belongs to the units here when it is named for one of them or points at one (the alias
# sshd.service points at ssh.service).
ours() {
  local u
  for u in "${system_units[@]}" "${user_units[@]}"; do
    [ "${1##*/}" != "$u" ] && [ "${2##*/}" != "$u" ] || return 0
  done
  return 1
}

work=$(mktemp -d)
links >"$work/links.before"
sshd_before=0
! sshd_runs || sshd_before=1
failures=0
fail() { echo "services_check: FAIL: $*" >&2; failures=$((failures + 1)); }

# Puts back the links of the units here exactly as they were (an enable would follow Also= and
# could differ), starts sshd again if it ran, and compares the whole tree of links and folders with
# the one before.
put_back() {  # status of the check's steps
  local path target
  [ "$1" -eq 0 ] || fail "the check stopped early (status $1, see above)"
  links >"$work/links.now"
  while IFS=$'\t' read -r path target; do
    [ -z "$target" ] || ! ours "$path" "$target" || rm -f "$path"
  done < <(comm -13 "$work/links.before" "$work/links.now")
  # A folder made meanwhile goes once it is empty, the deepest first.
  while IFS=$'\t' read -r path target; do
    [ -n "$target" ] || rmdir -- "$path" 2>/dev/null || true
  done < <(comm -13 "$work/links.before" "$work/links.now" | sort -r)
  while IFS=$'\t' read -r path target; do
    if [ -z "$target" ]; then
      mkdir -p "$path" || echo "services_check: could not put back the folder $path" >&2
    else
      mkdir -p "${path%/*}" && ln -sfn "$target" "$path" || echo "services_check: could not put back $path -> $target" >&2
    fi
  done < <(comm -23 "$work/links.before" "$work/links.now")
  if systemd_runs; then
    systemctl daemon-reload || echo "services_check: systemctl daemon-reload failed; run it by hand" >&2
  fi
  if [ "$sshd_before" = 1 ] && ! sshd_runs; then
    if systemd_runs; then
      systemctl start ssh.service || echo "services_check: could not start sshd again; start it with: systemctl start ssh.service" >&2
    else
      /etc/init.d/ssh start >/dev/null || echo "services_check: could not start sshd again; start it with: /etc/init.d/ssh start" >&2
    fi
  fi
  links >"$work/links.after"
  if ! diff -u "$work/links.before" "$work/links.after" >"$work/links.diff"; then
    echo "services_check: FAIL: the links and folders under /etc/systemd differ from before:" >&2
    cat "$work/links.diff" >&2
    failures=$((failures + 1))
  fi
  if [ "$sshd_before" = 1 ] && ! sshd_runs; then fail "sshd ran before the check and does not now"; fi
  rm -rf "$work"
  if [ "$failures" -gt 0 ]; then
    echo "services_check: $failures failures" >&2
    exit 1
  fi
  echo "services_check: ok"
}
trap 'put_back "$?"' EXIT

purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$@" >/dev/null
}
none_enabled() {  # [unit enabled by hand]
  local u
  for u in "${system_units[@]}"; do
    [ "$(state "$u")" != enabled ] || [ "$u" = "${1:-}" ] || fail "$u is enabled"
  done
  for u in "${user_units[@]}"; do [ "$(state --global "$u")" != enabled ] || fail "$u is enabled for every user"; done
  [ ! -e "$snapshot" ] || fail "the set-up left $snapshot, so it did not turn off everything"
}

echo "services_check: a first set-up, with ${packages[*]} purged${dependents:+ (and $dependents)}"
purge "${packages[@]}"
sshd_purged=0
! sshd_runs || sshd_purged=1
./scripts/setup --no-build || fail "the first set-up failed"
none_enabled
[ "$sshd_purged" = 1 ] || ! sshd_runs || fail "the installation left sshd running"
for p in "${programs[@]}"; do [ -x "$p" ] || fail "$p is not installed"; done

echo "services_check: a second set-up, with ssh.service enabled by hand and pulseaudio purged"
systemctl --quiet --no-reload enable ssh.service
purge pulseaudio
./scripts/setup --no-build || fail "the second set-up failed"
[ "$(state ssh.service)" = enabled ] || fail "ssh.service, enabled by hand, is $(state ssh.service)"
none_enabled ssh.service
[ -x /usr/bin/pulseaudio ] || fail "pulseaudio is not installed again"
