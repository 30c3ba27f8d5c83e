#!/usr/bin/python3
# Peer bodies against python3-cbor2.
#   /usr/bin/python3 cbor2_roundtrip.py <file>
# <file> holds lines "<name> <hex>" written by the C++ side. cbor2 must read each body whole and
# write it back to the same bytes (definite lengths, shortest heads, entries in their order);
# prints "<name> <JSON>" per body.
import json
import sys

import cbor2

failures = 0
with open(sys.argv[1]) as f:
    for line in f:
        line = line.strip()
        if not line:
            continue
        name, hexed = line.split(' ')
        data = bytes.fromhex(hexed)
        try:
            value = cbor2.loads(data)
            again = cbor2.dumps(value)
        except Exception as e:  # noqa: BLE001 - any failure of the library counts
            print(f'cbor2_roundtrip.py: {name}: {e}', file=sys.stderr)
            failures += 1
            continue
        if again != data:
            print(f'cbor2_roundtrip.py: {name}: writes back {again.hex()}', file=sys.stderr)
            failures += 1
            continue
        print(name, json.dumps(value, separators=(',', ':'), ensure_ascii=False))
sys.exit(1 if failures else 0)
