#!/usr/bin/python3
"""A small org.freedesktop.secrets service for what a headless gnome-keyring cannot show.

Usage: fake_secret_service.py MODE[,MODE...] [VAULT_ID SECRET_HEX]

It serves one collection ("login", the default alias) on the session bus, speaks the
dh-ietf1024-sha256-aes128-cbc-pkcs7 session (and "plain" in mode plain-only), and prints "ready"
once it owns its name. With VAULT_ID and SECRET_HEX it starts with one matching item. After
"ready" it prints one line for each Unlock, CreateCollection, Prompt and Dismiss call it takes
(and, in mode log-search, for each search).

SIGUSR1 is the user unlocking everything in the service's own window (or, in mode kwallet,
opening the wallet the KDE way); the service prints "elsewhere" once it is done.

Modes (several may be given, comma-separated):
  normal          behaves like a keyring
  slow=N          answers no call until N seconds (a decimal number) after "ready", then the
                  calls that came meanwhile, in order (a provider still busy with its start)
  no-alias        ReadAlias names no collection
  no-collection   no collection at all, and ReadAlias names none
  locked-hidden   the collection is locked, and a search lists none of its items until it is
                  unlocked (as KeePassXC does for a locked database)
  locked-item     the items start locked, each until its own Unlock (as KeePassXC locks its
                  items for each client)
  prompt-accept   an Unlock or CreateCollection prompt completes as the user allows it
  prompt-ignore   such a prompt stays open until it is dismissed through the bus
  prompt-vanish   the service ends while such a prompt shows
  prompt-release  the service gives up its bus name while such a prompt shows, as a process
                  that another one replaces does; it keeps running
                  (without any of these, the user dismisses every prompt)
  kwallet         as kwalletd5: it also owns org.kde.kwalletd5, whose isOpen(wallet) tells
                  whether the wallet named by the collection's label is open (it starts closed);
                  the collection shows locked until an Unlock, and an Unlock while the wallet
                  is open completes with no dialog (printed "prompt open-wallet")
  log-search      also prints "search-service" for each Service.SearchItems and
                  "search-collection PATH" for each Collection.SearchItems
  dismiss-create  CreateItem asks for a prompt, which the user dismisses
  garbled-create  the first CreateItem stores its secret altered, as a session key that the
                  service derived otherwise would
  garbled-create-always  every CreateItem does
  failed-create   the first CreateItem answers an error yet keeps the item it made, with an empty
                  secret, as kwalletd5 does when the secret it was sent does not decrypt
  vanish          CreateItem succeeds but the item never shows in a search
  dismiss-delete  Item.Delete asks for a prompt, which the user dismisses
  plain-only      OpenSession refuses the encrypted session and offers only "plain"
  refuse-session-once  the first encrypted OpenSession is refused with an error, as kwalletd5
                  refuses a client's public value that came one byte short
  garbled         GetSecret answers bytes that do not decrypt
  garbled-once    only the first session's secrets do not decrypt (a session key that the two
                  sides derived differently)
  misread-once    only the first session's secrets decrypt to 47 bytes (a session key derived
                  differently whose decryption happened to end in valid padding)
"""
import os
import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

BUS_NAME = "org.freedesktop.secrets"
BASE = "/org/freedesktop/secrets"
SERVICE_IF = "org.freedesktop.Secret.Service"
COLLECTION_IF = "org.freedesktop.Secret.Collection"
ITEM_IF = "org.freedesktop.Secret.Item"
SESSION_IF = "org.freedesktop.Secret.Session"
PROMPT_IF = "org.freedesktop.Secret.Prompt"
PROPS_IF = "org.freedesktop.DBus.Properties"
DH_ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7"

# The 1024-bit MODP group of RFC 2409 (second Oakley group), generator 2.
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)

MODES = set((sys.argv[1] if len(sys.argv) > 1 else "normal").split(","))
# The seconds of mode slow=N, or 0.
HOLD = next((float(m[len("slow="):]) for m in MODES if m.startswith("slow=")), 0.0)


def log(line):
    print(line, flush=True)


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class InvalidObjectPath(dbus.DBusException):
    _dbus_error_name = "org.qtproject.QtDBus.Error.InvalidObjectPath"


class InvalidArgs(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


def int_bytes(n):
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


class Exported(dbus.service.Object):
    interface = ""

    def properties(self):
        return {}

    @dbus.service.method(PROPS_IF, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS_IF, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties(), signature="sv")

    @dbus.service.method(PROPS_IF, in_signature="ssv")
    def Set(self, interface, name, value):
        pass


class Session(Exported):
    def __init__(self, bus, path, key):
        super().__init__(bus, path)
        self.path = path
        self.key = key  # None: plain
        self.garbled = False
        self.misread = False

    def encode(self, secret, content_type):
        if self.garbled:
            # Not a whole number of cipher blocks, so it can never decrypt. (Random whole blocks
            # would end in valid padding about once in 256 tries.)
            return (dbus.ObjectPath(self.path), dbus.ByteArray(os.urandom(16)),
                    dbus.ByteArray(os.urandom(33)), content_type)
        if self.key is None:
            return (dbus.ObjectPath(self.path), dbus.ByteArray(b""), dbus.ByteArray(secret), content_type)
        if self.misread:
            secret = os.urandom(47)
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(secret) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return (dbus.ObjectPath(self.path), dbus.ByteArray(iv), dbus.ByteArray(enc.update(data) + enc.finalize()),
                content_type)

    def decode(self, params, value):
        if self.key is None:
            return bytes(value)
        dec = Cipher(algorithms.AES(self.key), modes.CBC(bytes(params))).decryptor()
        data = dec.update(bytes(value)) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(data) + unpadder.finalize()

    @dbus.service.method(SESSION_IF)
    def Close(self):
        self.remove_from_connection()


class Prompt(Exported):
    """accept: what the user's allowing does, returning the Completed result; None for a prompt
    the user always dismisses."""

    def __init__(self, bus, path, accept, dismissed_result, quiet=False):
        super().__init__(bus, path)
        self.accept = accept
        self.dismissed_result = dismissed_result
        self.quiet = quiet  # completes as allowed without showing anything
        self.done = False

    def complete(self, dismissed, result):
        if not self.done:
            self.done = True
            self.Completed(dismissed, result)

    @dbus.service.method(PROMPT_IF, in_signature="s")
    def Prompt(self, window_id):
        if self.quiet:
            log("prompt open-wallet")
            GLib.idle_add(lambda: (self.complete(False, self.accept()), False)[1])
            return
        log("prompt")
        if self.accept is not None and "prompt-vanish" in MODES:
            os._exit(0)
        if self.accept is not None and "prompt-release" in MODES:
            self.connection.release_name(BUS_NAME)
            return
        if self.accept is not None and "prompt-ignore" in MODES:
            return
        if self.accept is not None and "prompt-accept" in MODES:
            GLib.idle_add(lambda: (self.complete(False, self.accept()), False)[1])
        else:
            GLib.idle_add(lambda: (self.complete(True, self.dismissed_result), False)[1])

    @dbus.service.method(PROMPT_IF)
    def Dismiss(self):
        log("dismiss")
        self.complete(True, self.dismissed_result)

    @dbus.service.signal(PROMPT_IF, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Item(Exported):
    def __init__(self, service, collection, path, label, attributes, secret, content_type):
        super().__init__(service.bus, path)
        self.service = service
        self.collection = collection
        self.locked = False
        self.path = path
        self.label = label
        self.attributes = dict(attributes)
        self.secret = secret
        self.content_type = content_type
        self.hidden = False

    def properties(self):
        return {
            "Locked": dbus.Boolean(self.is_locked()),
            "Label": dbus.String(self.label),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Created": dbus.UInt64(1),
            "Modified": dbus.UInt64(1),
        }

    def is_locked(self):
        return self.locked or self.collection.locked

    @dbus.service.method(ITEM_IF, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if self.is_locked():
            raise IsLocked("the item is locked")
        return self.service.sessions[str(session)].encode(self.secret, self.content_type)

    @dbus.service.method(ITEM_IF, in_signature="(oayays)")
    def SetSecret(self, secret):
        pass

    @dbus.service.method(ITEM_IF, out_signature="o")
    def Delete(self):
        if "dismiss-delete" in MODES:
            return self.service.new_prompt(None, dbus.String("", variant_level=1))
        self.service.items.remove(self)
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Collection(Exported):
    def __init__(self, service, path, label):
        super().__init__(service.bus, path)
        self.service = service
        self.path = path
        self.label = label
        self.locked = False

    def properties(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(i.path) for i in self.service.items if i.collection is self],
                                signature="o"),
            "Label": dbus.String(self.label),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(1),
            "Modified": dbus.UInt64(1),
        }

    @dbus.service.method(COLLECTION_IF, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, props, secret, replace):
        if "dismiss-create" in MODES:
            return dbus.ObjectPath("/"), self.service.new_prompt(None, dbus.ObjectPath("/", variant_level=1))
        if self.locked:
            raise IsLocked("the collection is locked")
        session = self.service.sessions[str(secret[0])]
        value = session.decode(secret[1], secret[2])
        if "garbled-create-always" in MODES or ("garbled-create" in MODES and not self.service.created):
            value = bytes(b ^ 0x5A for b in value)
        failed = "failed-create" in MODES and not self.service.created
        self.service.created += 1
        label = str(props.get(ITEM_IF + ".Label", ""))
        attributes = {str(k): str(v) for k, v in props.get(ITEM_IF + ".Attributes", {}).items()}
        item = self.service.add_item(self, label, attributes, b"" if failed else value, str(secret[3]))
        if failed:
            raise InvalidObjectPath("Can't find session " + str(secret[0]))
        if "vanish" in MODES:
            item.hidden = True
        return dbus.ObjectPath(item.path), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION_IF, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        if "log-search" in MODES:
            log("search-collection " + self.path)
        unlocked, locked = self.service.search(attributes)
        return dbus.Array([p for p in unlocked + locked if p.startswith(self.path + "/")], signature="o")

    @dbus.service.method(COLLECTION_IF, out_signature="o")
    def Delete(self):
        return dbus.ObjectPath("/")


class Service(Exported):
    def __init__(self, bus):
        super().__init__(bus, BASE)
        self.bus = bus
        self.sessions = {}
        self.refused_session = False
        self.items = []
        self.counter = 0
        self.collections = []
        self.default = None
        self.created = 0  # CreateItem calls taken
        self.wallet_open = False  # mode kwallet
        if "no-collection" not in MODES:
            login = Collection(self, BASE + "/collection/login", "Login")
            login.locked = "locked-hidden" in MODES or "kwallet" in MODES
            self.collections.append(login)
            if "no-alias" not in MODES:
                self.default = login

    def next_id(self):
        self.counter += 1
        return self.counter

    def new_prompt(self, accept, dismissed_result, quiet=False):
        path = BASE + "/prompt/p%d" % self.next_id()
        Prompt(self.bus, path, accept, dismissed_result, quiet)
        return dbus.ObjectPath(path)

    def unlock_elsewhere(self):
        if "kwallet" in MODES:
            self.wallet_open = True
        else:
            for o in self.collections + self.items:
                o.locked = False
        log("elsewhere")
        return True

    def add_item(self, collection, label, attributes, secret, content_type):
        item = Item(self, collection, collection.path + "/i%d" % self.next_id(), label, attributes, secret,
                    content_type)
        self.items.append(item)
        return item

    def search(self, attributes):
        unlocked, locked = [], []
        for i in self.items:
            if i.hidden or not all(i.attributes.get(str(k)) == str(v) for k, v in attributes.items()):
                continue
            if i.collection.locked and "locked-hidden" in MODES:
                continue
            (locked if i.is_locked() else unlocked).append(dbus.ObjectPath(i.path))
        return dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o")

    def object_at(self, path):
        for o in self.collections + self.items:
            if o.path == str(path):
                return o
        raise NoSuchObject(str(path))

    def properties(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(c.path) for c in self.collections], signature="o")}

    @dbus.service.method(SERVICE_IF, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        path = BASE + "/session/s%d" % self.next_id()
        if algorithm == "plain":
            self.sessions[path] = _plain_session(self.bus, path)
            return dbus.String("", variant_level=1), dbus.ObjectPath(path)
        if algorithm != DH_ALGORITHM or "plain-only" in MODES:
            raise NotSupported("algorithm not supported")
        if "refuse-session-once" in MODES and not self.refused_session:
            self.refused_session = True
            raise InvalidArgs("Client public key size is invalid")
        peer = int.from_bytes(bytes(value), "big")
        private = int.from_bytes(os.urandom(128), "big") % (PRIME - 2) + 1
        public = pow(2, private, PRIME)
        # libsecret pads the shared value to the prime's 128 bytes before the key derivation;
        # a shared value with a leading zero byte would otherwise give the two sides different keys.
        shared = pow(peer, private, PRIME).to_bytes(128, "big")
        key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"").derive(shared)
        session = _dh_session(self.bus, path, key)
        session.garbled = "garbled" in MODES or ("garbled-once" in MODES and not self.sessions)
        session.misread = "misread-once" in MODES and not self.sessions
        self.sessions[path] = session
        return dbus.ByteArray(int_bytes(public), variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IF, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        if "log-search" in MODES:
            log("search-service")
        return self.search(attributes)

    @dbus.service.method(SERVICE_IF, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        log("unlock " + " ".join(str(o) for o in objects))
        targets = [self.object_at(o) for o in objects]
        waiting = [t for t in targets if t.locked]
        done = [dbus.ObjectPath(t.path) for t in targets if not t.locked]
        if not waiting:
            return dbus.Array(done, signature="o"), dbus.ObjectPath("/")

        def accept():
            for t in waiting:
                t.locked = False
            return dbus.Array(done + [dbus.ObjectPath(t.path) for t in waiting], signature="o", variant_level=1)

        quiet = "kwallet" in MODES and self.wallet_open
        return dbus.Array(done, signature="o"), self.new_prompt(accept, dbus.Array(done, signature="o", variant_level=1),
                                                                quiet)

    @dbus.service.method(SERVICE_IF, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, props, alias):
        log("create-collection " + alias)

        def accept():
            label = str(props.get(COLLECTION_IF + ".Label", ""))
            collection = Collection(self, BASE + "/collection/c%d" % self.next_id(), label)
            self.collections.append(collection)
            if alias == "default":
                self.default = collection
            return dbus.ObjectPath(collection.path, variant_level=1)

        return dbus.ObjectPath("/"), self.new_prompt(accept, dbus.ObjectPath("/", variant_level=1))

    @dbus.service.method(SERVICE_IF, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IF, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = {}
        for i in self.items:
            if dbus.ObjectPath(i.path) in items and not i.is_locked():
                out[dbus.ObjectPath(i.path)] = self.sessions[str(session)].encode(i.secret, i.content_type)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE_IF, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        if name != "default" or self.default is None:
            return dbus.ObjectPath("/")
        return dbus.ObjectPath(self.default.path)

    @dbus.service.method(SERVICE_IF, in_signature="so")
    def SetAlias(self, name, collection):
        pass


class Wallet(dbus.service.Object):
    """kwalletd5's own interface, as far as a Secret Service client may ask it."""

    def __init__(self, bus, service):
        super().__init__(bus, "/modules/kwalletd5")
        self.service = service

    @dbus.service.method("org.kde.KWallet", in_signature="s", out_signature="b")
    def isOpen(self, wallet):
        return self.service.wallet_open and any(c.label == wallet for c in self.service.collections)


def _plain_session(bus, path):
    return Session(bus, path, None)


def _dh_session(bus, path, key):
    return Session(bus, path, key)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    if len(sys.argv) > 3:
        item = service.add_item(service.collections[0], "planted", {"application": "io.korvane.app", "vault-id": sys.argv[2], "schema": "1"},
                                bytes.fromhex(sys.argv[3]), "application/octet-stream")
        item.locked = "locked-item" in MODES
    names = [dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)]
    if "kwallet" in MODES:
        Wallet(bus, service)
        names.append(dbus.service.BusName("org.kde.kwalletd5", bus, do_not_queue=True))
    print("ready", flush=True)
    # The bus keeps the calls that come meanwhile queued for this connection.
    time.sleep(HOLD)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: (service.unlock_elsewhere(), True)[1])
    loop.run()
    del names


if __name__ == "__main__":
    main()
