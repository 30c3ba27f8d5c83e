# A CLIPBOARD owner for tests, with behaviour xclip cannot show: chosen targets (TARGETS refused
# with "answer_targets" false, never answered with "never"), a password-manager hint, property
# type None, a listed target refused ("refuse"), answered late ("delay_ms") or answered without
# writing the property ("absent"), and INCR transfers in chosen chunks with an optional pause
# (before the second chunk, or before every chunk with "pause_every"). argv: display, a JSON file:
#   {"targets": {"NAME": {"type": "NAME", "hex": "...", "incr": chunk-size, "pause_ms": ms,
#                         "pause_every": false, "refuse": false, "delay_ms": ms, "absent": false}},
#    "answer_targets": true,
#    "successor": {"targets": {...}}}
# With "successor", the first TARGETS request makes a second window of this client take the
# selection with the successor's targets before the first window answers it: another program
# copying while a requestor is reading the first copy.
# Prints "ready" once it owns the selection, and "finished N" when the requestor of an INCR
# transfer of N bytes has taken every chunk; serves until the last owner window loses it or it
# is killed.
import json
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display(sys.argv[1])
spec = json.load(open(sys.argv[2]))
screen = d.screen()
atom = lambda n: d.intern_atom(n)
CLIPBOARD, TARGETS, INCR = atom("CLIPBOARD"), atom("TARGETS"), atom("INCR")


def take(targets_spec):
    w = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
    w.set_selection_owner(CLIPBOARD, X.CurrentTime)
    d.sync()
    return w.id, {atom(n): v for n, v in targets_spec.items()}


current, first_targets = take(spec["targets"])
owners = {current: first_targets}  # window id -> targets
successor = spec.get("successor")
print("ready", flush=True)

transfers = {}  # (window id, property) -> [requestor, type, data, chunk, pause_ms, every, offset, sent]

while True:
    e = d.next_event()
    if e.type == X.SelectionClear:
        if e.window.id == current:
            break
        continue
    if e.type == X.PropertyNotify and e.state == X.PropertyDelete:
        t = transfers.get((e.window.id, e.atom))
        if not t:
            continue
        req, typ, data, chunk, pause_ms, every, off, sent = t
        if pause_ms and (sent == 1 or (every and sent >= 1)):
            time.sleep(pause_ms / 1000)
        piece = data[off:off + chunk]
        req.change_property(e.atom, typ, 8, piece)
        t[6] = off + len(piece)
        t[7] = sent + 1
        if not piece:
            del transfers[(e.window.id, e.atom)]
            print("finished", len(data), flush=True)
        d.flush()
        continue
    if e.type != X.SelectionRequest:
        continue
    targets = owners.get(e.owner.id, {})
    prop = e.property or e.target
    ok = False
    if e.target == TARGETS:
        if successor is not None:
            current, later = take(successor["targets"])
            owners[current] = later
            successor = None
        answer = spec.get("answer_targets", True)
        if answer == "never":
            continue
        if answer is True:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS] + list(targets))
            ok = True
    elif e.target in targets and not targets[e.target].get("refuse", False):
        v = targets[e.target]
        # The owner is busy meanwhile: later requests wait for this answer.
        time.sleep(v.get("delay_ms", 0) / 1000)
        data = bytes.fromhex(v["hex"])
        typ = atom(v["type"])
        if v.get("absent", False):
            pass
        elif "incr" in v:
            e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
            e.requestor.change_property(prop, INCR, 32, [len(data)])
            transfers[(e.requestor.id, prop)] = [e.requestor, typ, data, v["incr"], v.get("pause_ms", 0),
                                                 v.get("pause_every", False), 0, 0]
        else:
            e.requestor.change_property(prop, typ, 8, data)
        ok = True
    ev = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
                               property=prop if ok else X.NONE)
    e.requestor.send_event(ev)
    d.flush()
