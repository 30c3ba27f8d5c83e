#!/usr/bin/python3
"""A desktop-portal stand-in serving org.freedesktop.portal.FileChooser.OpenFile.

Owns org.freedesktop.portal.Desktop; for each OpenFile it prints one JSON line
{"title", "options", "handle"} and answers on the request path with Response(code, {"uris"}).
Modes (--mode):
  reply     return the predicted request path, then send the Response
  early     send the Response before returning the reply
  elsewhere return another request path and answer there
  forge     before the real Response, another connection sends a Response with --forged-uri
--code and --uri give the answer; --count OpenFile calls are served, then it exits.
"""
import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Chooser(dbus.service.Object):
    def __init__(self, bus, args, loop):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus, self.args, self.loop, self.served = bus, args, loop, 0

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        part = str(sender).lstrip(":").replace(".", "_")
        predicted = "/org/freedesktop/portal/desktop/request/%s/%s" % (part, options["handle_token"])
        handle = predicted if self.args.mode != "elsewhere" else "/org/freedesktop/portal/desktop/request/other/x1"
        print(json.dumps({"parent": str(parent), "title": str(title),
                          "options": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v))
                                      for k, v in options.items()},
                          "handle": handle}), flush=True)
        request = Request(self.bus, handle)
        results = {"uris": dbus.Array([self.args.uri], signature="s")} if self.args.uri else {}
        if self.args.mode == "forge":
            other = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
            forged = Request(other, handle)
            forged.Response(dbus.UInt32(0), {"uris": dbus.Array([self.args.forged_uri], signature="s")})
            other.flush()
        if self.args.mode == "early":
            request.Response(dbus.UInt32(self.args.code), results)
        else:
            GLib.timeout_add(100, self.answer, request, results)
        self.served += 1
        if self.served >= self.args.count:
            GLib.timeout_add(400, self.loop.quit)
        return dbus.ObjectPath(handle)

    def answer(self, request, results):
        request.Response(dbus.UInt32(self.args.code), results)
        return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="reply")
    p.add_argument("--code", type=int, default=0)
    p.add_argument("--uri", default="")
    p.add_argument("--forged-uri", default="file:///etc/passwd")
    p.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    Chooser(bus, args, loop)
    bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print(json.dumps({"ready": True}), flush=True)
    GLib.timeout_add_seconds(20, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
