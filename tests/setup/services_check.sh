#!/usr/bin/env bash
# On this machine itself, as root: the set-up leaves no service of the packages it installs
# enabled, and leaves a service the user enabled as it was. It purges the packages that ship such
# services (their configuration goes with them), runs `./scripts/setup --no-build`, checks that
# none of their units is enabled and that the programs the tests use are there; then enables
# ssh.service by hand, purges pulseaudio, runs the set-up again and checks that ssh.service stayed
# enabled. At the end each of these units is enabled again if it was before the check, and off
# otherwise. It changes the machine, so the suite does not run it: run it when asked.
#   tests/setup/services_check.sh --yes
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" != --yes ]; then
  echo "services_check: this purges openssh-server, pulseaudio, gnome-keyring, pipewire, pipewire-pulse" >&2
  echo "services_check: and wireplumber, then installs them again through ./scripts/setup; run it with --yes" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "services_check: run it as root" >&2; exit 2; }

packages=(openssh-server pulseaudio gnome-keyring pipewire pipewire-pulse wireplumber)
system_units=(ssh.service ssh.socket)
user_units=(pulseaudio.service pulseaudio.socket pipewire.service pipewire.socket pipewire-pulse.service
  pipewire-pulse.socket wireplumber.service gnome-keyring-daemon.service gnome-keyring-daemon.socket
  gcr-ssh-agent.service gcr-ssh-agent.socket)
programs=(/usr/sbin/sshd /usr/bin/pulseaudio /usr/bin/pipewire /usr/bin/pipewire-pulse /usr/bin/wireplumber
  /usr/bin/gnome-keyring-daemon)

# systemctl is-enabled answers "enabled" for an enabled unit, something else (or nothing, for a
# unit it does not know) otherwise.
state() {  # [--global] unit
  systemctl "${@:1:$#-1}" is-enabled "${!#}" 2>/dev/null || true
}
before=()
for u in "${system_units[@]}"; do [ "$(state "$u")" != enabled ] || before+=("system $u"); done
for u in "${user_units[@]}"; do [ "$(state --global "$u")" != enabled ] || before+=("user $u"); done

failures=0
fail() { echo "services_check: FAIL: $*" >&2; failures=$((failures + 1)); }
none_enabled() {
  local u
  for u in "${system_units[@]}"; do
    [ "$(state "$u")" != enabled ] || [ "$u" = "${1:-}" ] || fail "$u is enabled"
  done
  for u in "${user_units[@]}"; do [ "$(state --global "$u")" != enabled ] || fail "$u is enabled for every user"; done
}
put_back() {
  local u
  for u in "${system_units[@]}"; do
    if printf '%s\n' "${before[@]}" | grep -qxF "system $u"; then
      systemctl --quiet --no-reload enable "$u" 2>/dev/null || echo "services_check: could not enable $u again" >&2
    else
      systemctl --quiet --no-reload disable "$u" 2>/dev/null || true
    fi
  done
  for u in "${user_units[@]}"; do
    if printf '%s\n' "${before[@]}" | grep -qxF "user $u"; then
      systemctl --global --quiet enable "$u" 2>/dev/null || echo "services_check: could not enable $u again" >&2
    fi
  done
}
trap put_back EXIT

purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$@" >/dev/null
}

echo "services_check: a first set-up, with the packages purged"
purge "${packages[@]}"
./scripts/setup --no-build
none_enabled
for p in "${programs[@]}"; do [ -x "$p" ] || fail "$p is not installed"; done

echo "services_check: a second set-up, with ssh.service enabled by hand and pulseaudio purged"
systemctl --quiet --no-reload enable ssh.service
purge pulseaudio
./scripts/setup --no-build
[ "$(state ssh.service)" = enabled ] || fail "ssh.service, enabled by hand, is $(state ssh.service)"
none_enabled ssh.service
[ -x /usr/bin/pulseaudio ] || fail "pulseaudio is not installed again"

if [ "$failures" -gt 0 ]; then
  echo "services_check: $failures failures" >&2
  exit 1
fi
echo "services_check: ok"
