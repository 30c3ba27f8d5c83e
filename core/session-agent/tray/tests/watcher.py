#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in on the session bus.

Owns org.kde.StatusNotifierWatcher, answers RegisterStatusNotifierItem, and for each
registration reads every property of the item at /StatusNotifierItem of the registered service.
Prints one JSON line per registration: {"service", "sender", "properties": {name: value}}.
Exits after --count registrations (or --seconds without one), or answers with an error reply
when started with --refuse.
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


def plain(v):
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(v)
    return str(v)


class Watcher(dbus.service.Object):
    def __init__(self, bus, args, loop):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus, self.args, self.loop, self.seen = bus, args, loop, 0

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if self.args.refuse:
            raise dbus.exceptions.DBusException("refused", name="org.example.Error.Refused")
        GLib.idle_add(self.read, str(service), str(sender))

    def read(self, service, sender):
        item = self.bus.get_object(service, "/StatusNotifierItem", introspect=False)
        props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
        print(json.dumps({"service": service, "sender": sender, "properties": plain(props)}), flush=True)
        self.seen += 1
        if self.seen >= self.args.count:
            self.loop.quit()
        return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--refuse", action="store_true")
    args = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    Watcher(bus, args, loop)
    bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print(json.dumps({"ready": True}), flush=True)
    GLib.timeout_add_seconds(args.seconds, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
