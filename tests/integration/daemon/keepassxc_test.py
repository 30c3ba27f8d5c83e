"""korvaned with KeePassXC as the session's Secret Service (tests/integration/keepassxc.py), each
case on a private session bus without a keyring (with-keyring.sh --bus-only), a private display
and fresh folders, in a network namespace of its own. The daemon is driven over "core.sock" as in
daemon_test.py. argv: GROUP [test names]."""
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import daemon_test as dt  # noqa: E402
import keepassxc  # noqa: E402

LOCKED = b'"vault_locked"'
UNAVAILABLE = b'"vault_unavailable"'


class KeePassXCTest(unittest.TestCase):
    def setUp(self):
        self.root = dt.fresh_folders("korvaned-kp-")
        self.kp = keepassxc.KeePassXC(self.root)
        self.kp.make_database()
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        self.kp.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        d = dt.Daemon()
        self.daemons.append(d)
        return d

    def answer(self, d, title, *keys, **kw):
        try:
            return self.kp.answer(title, *keys, **kw)
        except AssertionError as e:
            raise AssertionError(f"{e}; daemon: {d.lines}") from None

    def assert_never_recovery(self, d):
        self.assertFalse([line for line in d.lines if "recovery" in line], d.lines)
        self.assertFalse([f for f in os.listdir(dt.data_dir()) if f.startswith("recovered-")])
        self.assertTrue(os.path.exists(dt.store_path()))

    def assert_serves_the_same_store(self, d, first):
        """Ready, on the store the first start made, with no dialog left over, no recovery on the
        way, and a clean stop."""
        d.hello_until(dt.READY, timeout=20)
        self.assertEqual(dt.device_id(), first)
        self.assertEqual(self.dialogs(), ([], []))
        self.assert_never_recovery(d)
        self.assertEqual(d.stop(), 0, d.lines)

    def first_start(self):
        """The first start on an unlocked database: ready without a dialog (the daemon reads the
        item it made itself); returns the device id."""
        self.kp.start("unlocked")
        d = self.start()
        d.hello_until(dt.READY, timeout=30)
        self.assertEqual(self.kp.new_dialogs(keepassxc.ACCESS_DIALOG), [])
        first = dt.device_id()
        self.assertEqual(d.stop(), 0, d.lines)
        return first

    def dialogs(self):
        """The unlock dialogs and access requests shown since the last look."""
        return self.kp.new_dialogs(keepassxc.UNLOCK_DIALOG), self.kp.new_dialogs(keepassxc.ACCESS_DIALOG)

    def assert_no_dialog_at_the_retries(self, d, delays=(10, 20)):
        """The daemon stays locked through its next retries and nothing shows a dialog meanwhile."""
        for delay in delays:
            d.wait_line(f"korvaned: platform vault is locked; retrying in {delay}s", timeout=delay + 20)
            self.assertEqual(d.greet(), (dt.ERR_OK, LOCKED))
            self.assertEqual(self.dialogs(), ([], []), d.lines)


class Start(KeePassXCTest):
    def test_first_start_is_ready_and_each_restart_opens_the_same_store(self):
        first = self.first_start()
        # KeePassXC locks the item for every new client until it asks: each start asks once, and
        # the access allowed ("Remember" checked) opens the same store. KeePassXC keeps that
        # decision only while both processes run, so the next start asks once again.
        for _ in range(2):
            d = self.start()
            self.answer(d, keepassxc.ACCESS_DIALOG, "Return")
            d.hello_until(dt.READY, timeout=20)
            self.assertEqual(dt.device_id(), first)
            self.assertEqual(self.kp.new_dialogs(keepassxc.ACCESS_DIALOG), [])
            self.assertEqual(d.stop(), 0, d.lines)

    def test_no_database_open_gives_no_recovery(self):
        self.first_start()
        self.kp.stop()
        self.kp.start(None)
        d = self.start()
        d.wait_line("korvaned: platform vault is unavailable; retrying in 5s")
        c = d.wait_socket()
        self.assertEqual(c.hello(), (dt.ERR_OK, UNAVAILABLE))
        c.close()
        d.wait_line("korvaned: platform vault is unavailable; retrying in 10s", timeout=10)
        self.assert_never_recovery(d)
        # Nothing to ask a service that shows no collection while the store exists.
        self.assertEqual(self.kp.new_dialogs(keepassxc.UNLOCK_DIALOG) + self.kp.new_dialogs(keepassxc.ACCESS_DIALOG), [])
        self.assertEqual(d.stop(), 1, d.lines)


class Locked(KeePassXCTest):
    def test_a_locked_database_takes_one_unlock_dialog_and_one_access_request_per_start(self):
        first = self.first_start()
        rows = [
            # (KeePassXC's Secret Service settings, how the user answers the unlock dialog)
            ({}, "password"),
            ({}, "dismissed, then unlocked in KeePassXC"),
            ({"UnlockBeforeSearch": "false"}, "dismissed, then unlocked in KeePassXC"),
        ]
        for settings, answer in rows:
            with self.subTest(settings=settings, answer=answer):
                self.kp.stop()
                self.kp.configure(settings)
                self.kp.start("locked")
                d = self.start()
                try:
                    if answer == "password":
                        self.answer(d, keepassxc.UNLOCK_DIALOG, "Return", text=keepassxc.PASSWORD)
                    else:
                        # The one ask to unlock the database, dismissed by the user: locked, and no
                        # dialog at the retries.
                        self.answer(d, keepassxc.UNLOCK_DIALOG, "Escape")
                        d.wait_line("korvaned: platform vault is locked; retrying in 5s")
                        self.assertEqual(d.greet(), (dt.ERR_OK, LOCKED))
                        self.assert_no_dialog_at_the_retries(d)
                        self.assert_never_recovery(d)
                        # The user unlocks the database in KeePassXC; the next attempt asks for
                        # the item, and once that is allowed the same daemon serves the same store.
                        self.kp.unlock_in_main_window()
                    self.answer(d, keepassxc.ACCESS_DIALOG, "Return", timeout=60)
                    self.assert_serves_the_same_store(d, first)
                finally:
                    d.kill()

    def test_a_dismissed_access_request_is_not_asked_again_until_the_next_start(self):
        first = self.first_start()
        d = self.start()
        self.answer(d, keepassxc.ACCESS_DIALOG, "Escape")
        d.wait_line("korvaned: platform vault is locked; retrying in 5s")
        self.assertEqual(d.greet(), (dt.ERR_OK, LOCKED))
        self.assert_no_dialog_at_the_retries(d, delays=(10,))
        self.assertEqual(d.stop(), 1, d.lines)
        # The next start asks once more.
        d = self.start()
        self.answer(d, keepassxc.ACCESS_DIALOG, "Return")
        self.assert_serves_the_same_store(d, first)

    def test_keepassxc_restarted_while_its_dialog_shows_is_asked_again_once(self):
        first = self.first_start()
        for showing in (keepassxc.UNLOCK_DIALOG, keepassxc.ACCESS_DIALOG):
            with self.subTest(showing=showing):
                self.kp.stop()
                self.kp.start("locked" if showing == keepassxc.UNLOCK_DIALOG else "unlocked")
                d = self.start()
                try:
                    if self.kp.wait_window(showing, 30) is None:
                        raise AssertionError(f"no {showing!r}: {self.kp.windows()}; daemon: {d.lines}")
                    # KeePassXC ends while the user has not answered, and starts again with the
                    # database locked: the daemon asks again, once.
                    self.kp.stop(kill=True)
                    self.kp.start("locked")
                    self.answer(d, keepassxc.UNLOCK_DIALOG, "Return", text=keepassxc.PASSWORD, timeout=60)
                    self.answer(d, keepassxc.ACCESS_DIALOG, "Return")
                    self.assert_serves_the_same_store(d, first)
                finally:
                    d.kill()



class LongAsk(KeePassXCTest):
    def test_an_access_request_answered_after_minutes_serves(self):
        first = self.first_start()
        d = self.start()
        if self.kp.wait_window(keepassxc.ACCESS_DIALOG, 30) is None:
            raise AssertionError(f"no access request: {self.kp.windows()}; daemon: {d.lines}")
        # Longer than any limit a wait on the user may once have had: the request stays up and the
        # daemon, asking, says it is locked.
        shown = time.monotonic()
        while time.monotonic() - shown < 130:
            self.assertEqual(d.greet(), (dt.ERR_OK, LOCKED))
            self.assertIsNotNone(self.kp.wait_window(keepassxc.ACCESS_DIALOG, 0), d.lines)
            time.sleep(5)
        self.answer(d, keepassxc.ACCESS_DIALOG, "Return")
        self.assert_serves_the_same_store(d, first)


if __name__ == "__main__":
    group = sys.argv[1]
    names = [f"{group}.{n}" for n in sys.argv[2:]] or [group]
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
