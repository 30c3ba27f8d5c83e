# Reads "<hex of the bytes> <tab> <text the writer produced>" lines and checks each text against
# Python's decoding of the bytes with errors="replace".
import sys

bad = 0
for line in sys.stdin.buffer.read().decode("utf-8").splitlines():
    raw, got = line.split("\t", 1)
    want = bytes.fromhex(raw).decode("utf-8", "replace")
    if got != want:
        bad += 1
        print(f"utf8_replace.py: {raw}: {got!r} != {want!r}", file=sys.stderr)
print("ok" if not bad else "failed")
sys.exit(1 if bad else 0)
