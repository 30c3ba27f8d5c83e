# A CLIPBOARD owner for tests, with behaviour xclip cannot show: chosen targets (or no answer to
# TARGETS), a password-manager hint, property type None, and INCR transfers in chosen chunks with
# an optional pause. argv: display, a JSON file:
#   {"targets": {"NAME": {"type": "NAME", "hex": "...", "incr": chunk-size, "pause_ms": ms}},
#    "answer_targets": true}
# Prints "ready" once it owns the selection; serves until it loses it or is killed.
import json
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display(sys.argv[1])
spec = json.load(open(sys.argv[2]))
screen = d.screen()
w = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
atom = lambda n: d.intern_atom(n)
CLIPBOARD, TARGETS, INCR = atom("CLIPBOARD"), atom("TARGETS"), atom("INCR")
targets = {atom(n): v for n, v in spec["targets"].items()}
w.set_selection_owner(CLIPBOARD, X.CurrentTime)
d.sync()
print("ready", flush=True)

transfers = {}  # (window id, property) -> [requestor, type, data, chunk, pause_ms, offset, sent]

while True:
    e = d.next_event()
    if e.type == X.SelectionClear:
        break
    if e.type == X.PropertyNotify and e.state == X.PropertyDelete:
        t = transfers.get((e.window.id, e.atom))
        if not t:
            continue
        req, typ, data, chunk, pause_ms, off, sent = t
        if sent == 1 and pause_ms:
            time.sleep(pause_ms / 1000)
        piece = data[off:off + chunk]
        req.change_property(e.atom, typ, 8, piece)
        t[5] = off + len(piece)
        t[6] = sent + 1
        if not piece:
            del transfers[(e.window.id, e.atom)]
        d.flush()
        continue
    if e.type != X.SelectionRequest:
        continue
    prop = e.property or e.target
    ok = False
    if e.target == TARGETS:
        if spec.get("answer_targets", True):
            e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS] + list(targets))
            ok = True
    elif e.target in targets:
        v = targets[e.target]
        data = bytes.fromhex(v["hex"])
        typ = atom(v["type"])
        if "incr" in v:
            e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
            e.requestor.change_property(prop, INCR, 32, [len(data)])
            transfers[(e.requestor.id, prop)] = [e.requestor, typ, data, v["incr"], v.get("pause_ms", 0), 0, 0]
        else:
            e.requestor.change_property(prop, typ, 8, data)
        ok = True
    ev = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
                               property=prop if ok else X.NONE)
    e.requestor.send_event(ev)
    d.flush()
