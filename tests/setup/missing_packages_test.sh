#!/usr/bin/env bash
# scripts/missing-packages against a stand-in dpkg-query: installed entries are left out; a name
# dpkg does not know, one that is only configured, and backports entries at bookworm's version are
# listed, in the list's order; the script exits 0 after listing them.
set -euo pipefail
root="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT NAME, answering from a fixed table; unknown names fail as dpkg does.
name="${!#}"
case "$name" in
  cmake) echo "install ok installed 3.25.1-1" ;;
  libsodium-dev) echo "install ok installed 1.0.18-1" ;;
  half-configured) echo "install ok half-configured 1.0-1" ;;
  removed) echo "deinstall ok config-files 2.0-1" ;;
  libngtcp2-dev) echo "install ok installed 0.12.1-1" ;;
  sqlcipher) echo "install ok installed 4.6.1-2~bpo12+1" ;;
  *) echo "dpkg-query: no packages found matching $name" >&2; exit 1 ;;
esac
STUB
chmod +x "$work/bin/dpkg-query"

cat > "$work/packages.txt" <<'LIST'
# A comment, then a blank line

surely-not-a-package-korvane
cmake
removed
libsodium-dev
libngtcp2-dev@backports
half-configured
sqlcipher@backports
another-missing-one
LIST
printf 'last-line-without-newline' >> "$work/packages.txt"

status=0
output=$(PATH="$work/bin:$PATH" "$root/scripts/missing-packages" "$work/packages.txt") || status=$?
expected='surely-not-a-package-korvane
removed
libngtcp2-dev@backports
half-configured
another-missing-one
last-line-without-newline'
if [ "$status" -ne 0 ]; then
  echo "FAIL: exit status $status, expected 0" >&2
  exit 1
fi
if [ "$output" != "$expected" ]; then
  echo "FAIL: listed:" >&2; echo "$output" >&2
  echo "expected:" >&2; echo "$expected" >&2
  exit 1
fi

# A list that cannot be read is a failure, not an empty answer.
if PATH="$work/bin:$PATH" "$root/scripts/missing-packages" "$work/no-such-list" 2>/dev/null; then
  echo "FAIL: an unreadable list exited 0" >&2
  exit 1
fi
echo "1 passed, 0 failed"
