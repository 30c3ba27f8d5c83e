#!/usr/bin/python3
"""Sends calls marked NO_REPLY_EXPECTED to a service, then one ordinary call, and reports whether
anything answered the marked ones. Usage: no_reply.py SERVICE; prints {"answered": [...]}.

The marked calls: GetLayout for an unknown id (a method error), GetLayout for the root (a
result) and a click on id 3. Replies from one peer arrive in order, so once the ordinary call
is answered every answer to the earlier calls would have arrived.
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

service = sys.argv[1]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
answered = []
marked = {}


def filt(conn, msg):
    if isinstance(msg, (dbus.lowlevel.MethodReturnMessage, dbus.lowlevel.ErrorMessage)):
        if msg.get_reply_serial() in marked:
            answered.append(marked[msg.get_reply_serial()])
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


bus.add_message_filter(filt)


def call(member, sig, args, no_reply, label):
    m = dbus.lowlevel.MethodCallMessage(service, "/MenuBar", "com.canonical.dbusmenu", member)
    m.append(signature=sig, *args)
    if no_reply:
        m.set_no_reply(True)
    bus.send_message(m)
    if no_reply:
        marked[m.get_serial()] = label


call("GetLayout", "iias", [999999, -1, dbus.Array([], signature="s")], True, "unknown")
call("GetLayout", "iias", [0, -1, dbus.Array([], signature="s")], True, "root")
call("Event", "isvu", [3, "clicked", dbus.Int32(0, variant_level=1), 0], True, "click")
loop = GLib.MainLoop()
menu = bus.get_object(service, "/MenuBar", introspect=False)
menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu",
                 reply_handler=lambda *a: GLib.timeout_add(100, loop.quit),
                 error_handler=lambda e: loop.quit())
GLib.timeout_add_seconds(10, loop.quit)
loop.run()
print(json.dumps({"answered": answered}), flush=True)
