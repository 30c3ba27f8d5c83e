#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPECTED-SYMBOLS
# The library's defined dynamic symbols must be exactly the expected list, and it must not need
# an SQLite library.
set -eu
lib=$1
want=$2
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$got" != "$(sort "$want")" ]; then
  echo "check_exports: exported symbols differ:" >&2
  printf '%s\n' "$got" | diff - "$want" >&2 || true
  exit 1
fi
if readelf -d "$lib" | grep -E 'NEEDED.*(sqlcipher|sqlite)' >&2; then
  echo "check_exports: links an SQLite library" >&2
  exit 1
fi
