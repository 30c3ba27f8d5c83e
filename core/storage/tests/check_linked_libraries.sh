#!/bin/sh
# Fails when any given program links the plain SQLite library: it exports the same symbols as
# SQLCipher, and whichever loads first would serve the store unencrypted.
status=0
for program in "$@"; do
  libs=$(ldd "$program") || { echo "check_linked_libraries: cannot read $program" >&2; status=1; continue; }
  if ! echo "$libs" | grep -q 'libsqlcipher'; then
    echo "check_linked_libraries: $program does not link SQLCipher" >&2
    status=1
  fi
  if echo "$libs" | grep -v 'libsqlcipher' | grep -q 'sqlite'; then
    echo "check_linked_libraries: $program links plain SQLite:" >&2
    echo "$libs" | grep sqlite >&2
    status=1
  fi
done
exit $status
