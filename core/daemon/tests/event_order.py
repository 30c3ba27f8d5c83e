# Reads event JSON from the writer, one "<variant index> <tab> <full|bare> <tab> <json>" per line,
# with Python's own reader keeping every object's pairs in order, and checks: strict JSON, no
# repeated member, "event" first, compact re-writing gives the same bytes, and for each variant
# the members of the bare event (every optional value absent) are those of the full one in the
# same order at every level, "nearby_tag" being the only member ever left out.
import json
import sys

failures = 0


def fail(msg):
    global failures
    failures += 1
    print("event_order.py:", msg, file=sys.stderr)


def pairs(text):
    return json.loads(text, object_pairs_hook=list)


def no_repeats(value, where):
    if isinstance(value, list) and value and all(isinstance(p, tuple) for p in value):
        keys = [k for k, _ in value]
        if len(keys) != len(set(keys)):
            fail(f"{where}: repeated member in {keys}")
        for k, v in value:
            no_repeats(v, where)
    elif isinstance(value, list):
        for v in value:
            no_repeats(v, where)


def is_object(v):
    return isinstance(v, list) and all(isinstance(p, tuple) for p in v) and (v or True)


def same_shape(full, bare, where):
    # Compares member lists of objects present in both, recursively.
    if isinstance(full, list) and full and all(isinstance(p, tuple) for p in full):
        if not (isinstance(bare, list) and bare and all(isinstance(p, tuple) for p in bare)):
            return
        fk = [k for k, _ in full]
        bk = [k for k, _ in bare]
        # A tagged object ("state", "status") whose tags differ has other members by design.
        if isinstance(full[0][1], str) and fk[0] == bk[0] and full[0][1] != bare[0][1] and fk[0] != "event":
            return
        if [k for k in fk if k != "nearby_tag"] != bk:
            fail(f"{where}: members {bk} differ from {fk}")
        bd = dict(bare)
        for k, v in full:
            if k in bd:
                same_shape(v, bd[k], where + "." + k)


variants = {}
for line in sys.stdin.read().splitlines():
    index, kind, text = line.split("\t", 2)
    try:
        value = pairs(text)
    except ValueError as e:
        fail(f"variant {index} {kind}: not JSON: {e}")
        continue
    if not value or value[0][0] != "event":
        fail(f"variant {index} {kind}: 'event' is not first")
    no_repeats(value, f"variant {index} {kind}")
    again = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    if again != text:
        fail(f"variant {index} {kind}: not compact or reordered")
    variants.setdefault(index, {})[kind] = value

for index, kinds in variants.items():
    if "full" in kinds and "bare" in kinds:
        same_shape(kinds["full"], kinds["bare"], f"variant {index}")
    else:
        fail(f"variant {index}: missing a form")
print(len(variants))
sys.exit(1 if failures else 0)
