# Reads "<address as held> <tab> <address the writer produced>" lines and checks each against
# the compressed form of Python's ipaddress.
import ipaddress
import sys

bad = 0
for line in sys.stdin.read().splitlines():
    held, got = line.split("\t")
    want = ipaddress.ip_address(held).compressed
    if "." in want and ":" in want or held.lower().startswith("::ffff:"):
        want = "::ffff:" + str(ipaddress.ip_address(held).ipv4_mapped)
    if got != want:
        bad += 1
        print(f"address_form.py: {held}: {got} != {want}", file=sys.stderr)
print("ok" if not bad else "failed")
sys.exit(1 if bad else 0)
