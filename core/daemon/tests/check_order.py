# Reads the writer's command payloads, one "<expected top-level keys> <tab> <payload>" per line,
# with Python's own JSON reader, keeping every object's pairs in order, and checks: the payload is
# strict JSON without a repeated key; "command" comes first and the fields follow in the expected
# order; the records inside have their keys in declaration order ("kind" first in a tagged
# record, before "id" in a recipient), the envelope's map its keys in ascending byte order; and
# re-writing the value compactly gives the very same bytes.
import json
import sys

RECORDS = {
    "envelope": ["id", "version", "sender", "recipient", "route_class", "content_type", "created_at_ms",
                 "expires_at_ms", "ciphertext", "replay", "optional"],
    "version": ["major", "minor"],
    "replay": ["nonce", "sequence"],
    "recipient": ["kind", "id"],
    "intent": ["request_id", "peer_device_id", "capability", "action"],
    "draft": ["conversation_id", "message_id", "body"],
    "query": ["conversation_id", "limit"],
}
TAGGED = {
    "result": {"code": ["code", "state"], "id_token": ["id_token"], "ended": ["reason"]},
    "action": {"keys": ["bytes"], "prompt": ["text"], "cancel": ["seq"]},
}
failures = 0


def fail(msg):
    global failures
    failures += 1
    print("check_order.py:", msg, file=sys.stderr)


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key in %r" % keys)
    return pairs


def to_plain(v):
    if isinstance(v, list) and v and all(isinstance(p, tuple) for p in v):
        return {k: to_plain(x) for k, x in v}
    if isinstance(v, list) and v == [] and False:
        return v
    if isinstance(v, list):
        return [to_plain(x) for x in v]
    return v


def check_record(name, pairs, where):
    keys = [k for k, _ in pairs]
    if name in RECORDS:
        if keys != RECORDS[name]:
            fail("%s: %s keys %r" % (where, name, keys))
    elif name in TAGGED:
        if not keys or keys[0] != "kind":
            fail("%s: %s does not start with kind: %r" % (where, name, keys))
        else:
            want = ["kind"] + TAGGED[name][dict(pairs)["kind"]]
            if keys != want:
                fail("%s: %s keys %r, want %r" % (where, name, keys, want))
    if name == "optional":
        raw = [k.encode("utf-8") for k in keys]
        if raw != sorted(raw):
            fail("%s: optional keys not ascending: %r" % (where, keys))
    for k, v in pairs:
        if isinstance(v, list) and v and isinstance(v[0], tuple):
            check_record(k, v, where)


def main():
    for n, line in enumerate(open(sys.argv[1], encoding="utf-8").read().split("\n")):
        if not line:
            continue
        want, payload = line.split("\t", 1)
        try:
            pairs = json.loads(payload, object_pairs_hook=no_repeats)
        except ValueError as e:
            fail("line %d: %s" % (n, e))
            continue
        keys = [k for k, _ in pairs]
        want_keys = ["command"] + (want.split(",") if want else [])
        if keys != want_keys:
            fail("line %d: keys %r, want %r" % (n, keys, want_keys))
        check_record("", pairs, "line %d" % n)
        # Python's compact writing of the same pairs, in the same order, gives the same bytes.
        plain = json.loads(payload, object_pairs_hook=lambda p: dict(p))
        again = json.dumps(plain, separators=(",", ":"), ensure_ascii=False)
        if again != payload:
            fail("line %d: python writes %s" % (n, again))
    print("checked", n, "lines")
    sys.exit(1 if failures else 0)


main()
