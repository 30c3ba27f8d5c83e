#!/usr/bin/env python3
"""Plays the part of GNOME Shell for GDK's window-manager check: a window of its own named by the
root window's _NET_SUPPORTING_WM_CHECK, carrying the same property and _NET_WM_NAME "GNOME Shell".
It manages nothing. Prints "ready" once the properties are set, then waits to be terminated."""
import signal
import sys

from Xlib import X, Xatom, display

d = display.Display()
root = d.screen().root
check = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
net_check = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
net_name = d.intern_atom("_NET_WM_NAME")
utf8 = d.intern_atom("UTF8_STRING")
check.change_property(net_check, Xatom.WINDOW, 32, [check.id])
check.change_property(net_name, utf8, 8, b"GNOME Shell")
root.change_property(net_check, Xatom.WINDOW, 32, [check.id])
d.sync()
print("ready", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.pause()
