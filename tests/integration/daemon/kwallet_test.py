"""korvaned on KDE's wallet: the daemon started for real (daemon_test's harness) inside a private
session bus on which kwalletd5 serves the Secret Service (with-kwallet.sh), in a network namespace
of its own, its dialogs on a private Xvfb display answered with xdotool. argv: GROUP [test names].

kwalletd5 has its ways: the collection of a wallet opened at login still reports itself locked
until a Secret Service client asks to unlock it (which then needs no dialog), a closed wallet still
lists its items as locked ones, and a desktop without a wallet has no "default" collection until
one is made through the new-wallet dialog."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_test as dt  # noqa: E402

READY = dt.READY
VAULT_LOCKED = b'"vault_locked"'


def kwallet(*step, background=False):
    """A step of with-kwallet.sh: open, close, restart, reset, new-wallet, unlock, dismiss."""
    command = [os.environ["KORVANE_KWALLET"], *step]
    if background:
        return subprocess.Popen(command)
    subprocess.run(command, check=True, timeout=60)
    return None


def unlock_through_service(answer=None):
    """Asks the Secret Service to unlock the "default" collection and runs its prompt, as another
    application of the user's would; `answer`, a function run beside the prompt, answers its dialog."""
    import threading
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"], mainloop=DBusGMainLoop())
    service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                             "org.freedesktop.Secret.Service")
    _, prompt = service.Unlock([service.ReadAlias("default")])
    if prompt == "/":
        return
    failed = []
    answering = None
    if answer:
        def run():
            try:
                answer()
            except Exception as e:  # noqa: BLE001 (reported below)
                failed.append(e)
        answering = threading.Thread(target=run, daemon=True)
        answering.start()
    loop = GLib.MainLoop()
    completed = []
    proxy = bus.get_object("org.freedesktop.secrets", prompt)
    proxy.connect_to_signal("Completed", lambda dismissed, _: (completed.append(bool(dismissed)), loop.quit()),
                            dbus_interface="org.freedesktop.Secret.Prompt")
    dbus.Interface(proxy, "org.freedesktop.Secret.Prompt").Prompt("")
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    bus.close()
    if answering:
        answering.join(60)
        assert not failed, f"answering the prompt failed: {failed}"
    assert completed == [False], f"the unlock prompt ended {completed}"


def default_collection():
    """The "default" alias's collection and whether it reports itself locked ("/" and None
    without one)."""
    import dbus
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                             "org.freedesktop.Secret.Service")
    path = str(service.ReadAlias("default"))
    locked = None
    if path != "/":
        props = dbus.Interface(bus.get_object("org.freedesktop.secrets", path), "org.freedesktop.DBus.Properties")
        locked = bool(props.Get("org.freedesktop.Secret.Collection", "Locked"))
    bus.close()
    return path, locked


class KWalletTest(dt.DaemonTest):
    def setUp(self):
        super().setUp()
        # Every case starts with the wallet of a user who just logged in, unless it says otherwise.
        kwallet("reset")

    def assertNeverRecovery(self, d):
        self.assertFalse([line for line in d.lines if "recovery" in line], d.lines)

    def first_start(self):
        """A first start that makes the store, with the collection unlocked beforehand so that it
        does not depend on the vault's own unlock; returns the device id."""
        unlock_through_service()
        d = self.start()
        d.hello_until(READY)
        made = dt.device_id()
        self.assertEqual(d.stop(), 0)
        return made


class Start(KWalletTest):
    def test_an_open_wallet_serves_at_once(self):
        # The wallet is open but its collection reports itself locked: the first start is ready.
        self.assertTrue(default_collection()[1])
        d = self.start()
        d.hello_until(READY, timeout=20)
        self.assertEqual(dt.item_count(), 1)
        self.assertNeverRecovery(d)
        self.assertEqual(d.stop(), 0)

    def test_a_restart_opens_the_same_store(self):
        made = self.first_start()
        for restart in ("daemon", "new login"):
            with self.subTest(restart=restart):
                if restart == "new login":
                    # kwalletd5 starts again and the login opens the wallet: locked collection again.
                    kwallet("restart")
                    kwallet("open")
                    self.assertTrue(default_collection()[1])
                d = self.start()
                try:
                    d.hello_until(READY, timeout=20)
                    self.assertEqual(dt.device_id(), made)
                    self.assertEqual(dt.item_count(), 1)
                    self.assertNeverRecovery(d)
                    self.assertEqual(d.stop(), 0)
                finally:
                    d.kill()

    def test_without_a_wallet_the_first_start_makes_one_through_the_new_wallet_dialog(self):
        kwallet("reset", "--no-wallet")
        self.assertEqual(default_collection(), ("/", None))
        d = self.start()
        # The daemon asks the service for a new "default" collection: kwalletd5's wizard shows.
        kwallet("new-wallet")
        d.hello_until(READY, timeout=20)
        path, locked = default_collection()
        self.assertNotEqual(path, "/")
        self.assertFalse(locked)
        made = dt.device_id()
        self.assertEqual(dt.item_count(), 1)
        self.assertEqual(d.stop(), 0)
        # The next start opens the same store with the key in the new wallet.
        d = self.start()
        d.hello_until(READY, timeout=20)
        self.assertEqual(dt.device_id(), made)
        self.assertEqual(d.stop(), 0)


def dialogs():
    """kwalletd5's visible windows, by id."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "kwalletd5"], capture_output=True,
                       text=True, timeout=20)
    return r.stdout.split()


def wait_locked_retries(d, n, timeout=40.0):
    """Waits until the daemon has said n times that the vault is locked and it retries."""
    end = time.monotonic() + timeout
    while sum(1 for line in list(d.lines) if "korvaned: platform vault is locked; retrying in" in line) < n:
        if time.monotonic() > end:
            raise AssertionError(f"not {n} locked attempts: {d.lines}")
        time.sleep(0.05)


class Locked(KWalletTest):
    def test_a_closed_wallet_waits_without_recovery_and_serves_the_same_store_once_opened(self):
        made = self.first_start()
        # The daemon's own unlock shows kwalletd5's password dialog. The user answers it; or
        # dismisses it, the daemon waits, locked, with no dialog at its retries, and later the
        # wallet is opened elsewhere (another application's unlock, or the KDE way, as the login
        # module does), so that the daemon's next attempt serves without a dialog of its own.
        for how in ("answered", "another application's unlock", "opened the KDE way"):
            with self.subTest(how=how):
                kwallet("close")
                d = self.start()
                try:
                    if how == "answered":
                        kwallet("unlock")
                    else:
                        kwallet("dismiss")
                        # (An attempt before it may have found the service unavailable: kwalletd5
                        # refuses a session whose client key libsecret wrote a byte short, one in
                        # 256.)
                        wait_locked_retries(d, 1)
                        c = d.wait_socket()
                        self.assertEqual(c.hello(), (dt.ERR_OK, VAULT_LOCKED))
                        c.close()
                        wait_locked_retries(d, 2)
                        self.assertEqual(dialogs(), [])
                        if how == "opened the KDE way":
                            kwallet("open")
                        else:
                            unlock_through_service(answer=lambda: kwallet("unlock"))
                    d.hello_until(READY, timeout=30)
                    self.assertEqual(dialogs(), [])
                    self.assertEqual(dt.device_id(), made)
                    self.assertNeverRecovery(d)
                    self.assertEqual(d.stop(), 0)
                finally:
                    d.kill()

if __name__ == "__main__":
    group = sys.argv[1]
    names = [f"{group}.{n}" for n in sys.argv[2:]] or [group]
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
