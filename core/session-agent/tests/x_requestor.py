# A CLIPBOARD requestor for tests that records how an owner sends a target: prints "whole N" for
# a value sent in one piece, or "INCR N" followed by the length of every chunk (the last one 0).
# argv: display, target.
import sys

from Xlib import X, display

d = display.Display(sys.argv[1])
screen = d.screen()
w = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth, event_mask=X.PropertyChangeMask)
atom = lambda n: d.intern_atom(n)
CLIPBOARD, INCR, PROP = atom("CLIPBOARD"), atom("INCR"), atom("KORVANE_TEST_PROP")
w.convert_selection(CLIPBOARD, atom(sys.argv[2]), PROP, X.CurrentTime)
d.flush()

while True:
    e = d.next_event()
    if e.type == X.SelectionNotify:
        if e.property == X.NONE:
            print("refused", flush=True)
            sys.exit(1)
        p = w.get_full_property(PROP, X.AnyPropertyType)
        if p.property_type != INCR:
            print("whole", len(p.value), flush=True)
            sys.exit(0)
        print("INCR", p.value[0], flush=True)
        w.delete_property(PROP)  # asks for the first chunk
        d.flush()
        break

while True:
    e = d.next_event()
    if e.type != X.PropertyNotify or e.atom != PROP or e.state != X.PropertyNewValue:
        continue
    p = w.get_full_property(PROP, X.AnyPropertyType)
    size = len(p.value) if p is not None else 0
    w.delete_property(PROP)
    d.flush()
    print(size, flush=True)
    if size == 0:
        break
