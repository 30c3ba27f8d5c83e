# Hostile command payloads written with Python's json module, and the four UUID text forms from
# Python's uuid module, for the C++ side. Prints lines "<want>\t<operation>\t<payload hex>": want
# is "7" for a refusal, "ok" for a payload that decodes, or "uuid:<32 hex digits>" for a
# cancel_pairing that must decode with that session id. Operation 34 (41) carries list_services,
# 6 (15) cancel_pairing, 20 (27) set_device_label, 10 (17) list_direct_messages.
import json
import uuid

LIST, CANCEL, LABEL, QUERY = 34, 6, 20, 10
out = []


def emit(want, op, text):
    out.append("%s\t%d\t%s" % (want, op, text.encode("utf-8", "surrogatepass").hex()))


def obj(pairs):
    # An object from pairs in order, repeats kept: each key and value written by json.dumps.
    return "{" + ",".join(json.dumps(k) + ":" + v for k, v in pairs) + "}"


def nested(levels):
    v = 0
    for _ in range(levels):
        v = [v]
    return json.dumps(v)


cmd = json.dumps("list_services")
emit("ok", LIST, obj([("command", cmd)]))
emit("7", LIST, obj([("command", cmd), ("command", cmd)]))
emit("ok", LIST, obj([("command", cmd), ("x", "1"), ("x", "2")]))  # unknown keys may repeat
emit("7", LABEL, obj([("command", json.dumps("set_device_label")), ("label", json.dumps("a")), ("label", json.dumps("a"))]))
emit("ok", LIST, obj([("command", cmd), ("x", nested(126))]))  # 127 levels with the command
emit("7", LIST, obj([("command", cmd), ("x", nested(127))]))   # 128
query = lambda limit: obj([("command", json.dumps("list_direct_messages")),
                           ("query", obj([("conversation_id", json.dumps(str(uuid.uuid4()))), ("limit", limit)]))])
emit("ok", QUERY, query(json.dumps(10)))
emit("7", QUERY, query(json.dumps(10.0)))
emit("7", QUERY, query("1e3"))
emit("7", QUERY, query(json.dumps(1e16)))
emit("7", QUERY, query(json.dumps(2 ** 64)))
emit("7", QUERY, query(json.dumps(-1)))
emit("7", QUERY, query(json.dumps(2 ** 32)))
emit("ok", LIST, obj([("command", cmd), ("x", json.dumps(2 ** 64))]))  # any number under an unknown key
# Every letter of the name, and of the key "command", as a \u escape.
escaped = lambda s: '"' + "".join("\\u%04x" % ord(c) for c in s) + '"'
assert json.loads(escaped("list_services")) == "list_services"
emit("ok", LIST, "{%s:%s}" % (escaped("command"), escaped("list_services")))
emit("7", LIST, "{%s:%s}" % (escaped("command"), escaped("List_services")))
emit("7", LIST, "{%s:%s}" % (json.dumps("command"), json.dumps("list_services\u0000")))
emit("ok", LIST, obj([("command", cmd), ("\u00e9\U0001f600", json.dumps("\U0001f600", ensure_ascii=True))]))
emit("7", LIST, obj([("command", cmd), ("x", json.dumps("\ud800"))]))  # a lone surrogate escape
emit("7", LIST, obj([("command", cmd), ("x", json.dumps("\udc00x"))]))
emit("7", LIST, json.dumps("list_services"))
emit("7", LIST, json.dumps(["list_services", None]))
emit("ok", LIST, json.dumps(["list_services"]))
emit("ok", LIST, json.dumps({"command": "list_services"}, indent=2))
emit("7", LIST, json.dumps({"command": "list_services"}) + json.dumps({}))
emit("7", LIST, obj([("command", cmd), ("x", json.dumps(float("nan")))]))  # Python writes NaN, JSON has none
emit("7", LIST, obj([("command", cmd), ("x", json.dumps(float("inf")))]))
# The UUID forms, from a random UUID and from ones with unusual version bits.
for u in [uuid.uuid4(), uuid.uuid1(), uuid.UUID(int=(1 << 128) - 1), uuid.UUID(int=1)]:
    want = "uuid:" + u.hex
    for text in [str(u), str(u).upper(), u.hex, u.hex.upper(), "{%s}" % u, u.urn]:
        emit(want, CANCEL, obj([("command", json.dumps("cancel_pairing")), ("session_id", json.dumps(text))]))
    for text in [u.urn.upper(), str(u)[:-1], str(u) + "0", str(u)[:8] + str(u)[9] + "-" + str(u)[10:], "(%s)" % u]:
        emit("7", CANCEL, obj([("command", json.dumps("cancel_pairing")), ("session_id", json.dumps(text))]))
emit("7", CANCEL, obj([("command", json.dumps("cancel_pairing")), ("session_id", json.dumps(str(uuid.UUID(int=0))))]))
print("\n".join(out))
