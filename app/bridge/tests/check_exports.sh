#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPECTED-SYMBOLS
# The library's defined dynamic symbols must be exactly the expected list; its store is
# SQLCipher's, never the plain SQLite library (which exports the same symbols); and it carries
# none of the core's stand-ins (the stand-in kernel, the recording services).
set -eu
lib=$1
want=$2
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$got" != "$(sort "$want")" ]; then
  echo "check_exports: exported symbols differ:" >&2
  printf '%s\n' "$got" | diff - "$want" >&2 || true
  exit 1
fi
if readelf -d "$lib" | grep -E 'NEEDED.*libsqlite3' >&2; then
  echo "check_exports: links the plain SQLite library" >&2
  exit 1
fi
if nm -C "$lib" | grep -E 'stand_in_kernel|RecordingService|recording_factory' >&2; then
  echo "check_exports: carries the core's stand-ins" >&2
  exit 1
fi
