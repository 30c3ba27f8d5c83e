"""korvaned on gnome-keyring whose login keyring is locked, with the keyring's own prompter: the
daemon started for real (daemon_test's harness) on a private session bus (with-keyring.sh
--prompter) whose gcr-prompter shows its dialogs on a private Xvfb display, in a network namespace
of its own. The dialogs are answered with xdotool, as the user would. argv: [test names]."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_test as dt  # noqa: E402
from kwallet_test import unlock_through_service  # noqa: E402

READY = dt.READY
VAULT_LOCKED = b'"vault_locked"'
PASSWORD = os.environ.get("KORVANE_KEYRING_PASSWORD", "")


def restart_keyring(locked):
    """gnome-keyring-daemon stopped and started again on the same files: its login keyring
    unlocked, or locked as after a login that did not unlock it."""
    subprocess.run(os.environ["KORVANE_KEYRING_RESTART"] + (" --locked" if locked else ""), shell=True,
                   check=True, timeout=30)


def keyring_pid():
    with open(os.path.join(os.environ["KORVANE_KEYRING_ROOT"], "keyring.pid")) as f:
        return int(f.read())


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # An ended child the shell has not reaped yet is no longer running either.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def xdotool(*argv):
    return subprocess.run(["xdotool", *argv], capture_output=True, text=True, timeout=20)


def prompts():
    """The prompter's visible dialogs, by window id."""
    return xdotool("search", "--onlyvisible", "--classname", "gcr-prompter").stdout.split()


def answer_prompt(*keys, text=None, timeout=30.0):
    """Waits for the prompter's dialog, types `text` into it if given, then presses `keys`
    ("Return" unlocks with the password typed, "Escape" dismisses it); waits until it is gone."""
    end = time.monotonic() + timeout
    while not prompts():
        if time.monotonic() > end:
            raise AssertionError("no prompt showed")
        time.sleep(0.1)
    w = prompts()[0]
    time.sleep(0.3)  # its widgets take the keyboard once it is shown
    if text is not None:
        r = xdotool("windowfocus", "--sync", w, "type", "--delay", "20", text)
        assert r.returncode == 0, r.stderr
    r = xdotool("windowfocus", "--sync", w, "key", *keys)
    assert r.returncode == 0, r.stderr
    end = time.monotonic() + 20
    while w in prompts():
        if time.monotonic() > end:
            raise AssertionError("the prompt stayed after its answer")
        time.sleep(0.05)


class PromptCalls:
    """Every call of the Secret Service's prompt interface on the session bus (dbus-monitor), by
    member: Prompt (a prompt shown) and Dismiss."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-monitor", "--session",
                                      "type='method_call',interface='org.freedesktop.Secret.Prompt'"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.members = []
        watching = threading.Event()

        def read():
            for line in self.proc.stdout:
                watching.set()  # its first lines: the bus naming the monitor
                if line.startswith("method call ") and "interface=org.freedesktop.Secret.Prompt;" in line:
                    self.members.append(line.rsplit("member=", 1)[1].strip())

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not watching.wait(20):
            raise AssertionError("dbus-monitor did not start")

    def count(self, member):
        return self.members.count(member)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(2)


class Prompter(dt.DaemonTest):
    def setUp(self):
        # Fresh folders and a login keyring of their own for each case, with the known password
        # (no secrets to clear, unlike the daemon's own cases); the first start makes the store in
        # it while it is unlocked.
        self.root = dt.fresh_folders()
        self.daemons = []
        restart_keyring(locked=False)
        self.calls = PromptCalls()
        self.addCleanup(self.calls.close)

    def first_start(self):
        d = self.start()
        d.hello_until(READY)
        made = dt.device_id()
        self.assertEqual(d.stop(), 0, d.lines)
        return made

    def test_an_unanswered_prompt_stays_up_while_locked_and_its_answer_serves_the_same_store(self):
        made = self.first_start()
        restart_keyring(locked=True)
        keyring = keyring_pid()
        d = self.start()
        end = time.monotonic() + 30
        while not prompts():
            self.assertLess(time.monotonic(), end, f"no prompt showed; daemon: {d.lines}")
            time.sleep(0.1)
        # Left alone for a while: the prompt stays up, the keyring runs, and the daemon, waiting
        # on the user, says it is locked.
        d.hello_until(VAULT_LOCKED, timeout=10)
        shown = time.monotonic()
        while time.monotonic() - shown < 20:
            self.assertEqual(d.greet(), (dt.ERR_OK, VAULT_LOCKED))
            self.assertEqual(len(prompts()), 1)
            self.assertTrue(running(keyring))
            time.sleep(1)
        # The user answers at last: the same store serves, without a restart of the daemon.
        answer_prompt("Return", text=PASSWORD)
        d.hello_until(READY, timeout=20)
        self.assertEqual(dt.device_id(), made)
        self.assertIsNone(d.proc.poll())
        self.assertTrue(running(keyring))
        self.assertEqual((self.calls.count("Prompt"), self.calls.count("Dismiss")), (1, 0))
        self.assertFalse([line for line in d.lines if "recovery" in line], d.lines)
        self.assertEqual(d.stop(), 0, d.lines)

    def test_a_dismissed_prompt_is_not_shown_again_and_an_unlock_elsewhere_serves(self):
        made = self.first_start()
        restart_keyring(locked=True)
        keyring = keyring_pid()
        d = self.start()
        answer_prompt("Escape")
        d.wait_line("korvaned: platform vault is locked; retrying in 5s")
        self.assertEqual(d.greet(), (dt.ERR_OK, VAULT_LOCKED))
        # A retry passes without a new prompt.
        d.wait_line("korvaned: platform vault is locked; retrying in 10s", timeout=20)
        self.assertEqual(prompts(), [])
        self.assertEqual((self.calls.count("Prompt"), self.calls.count("Dismiss")), (1, 0))
        # Another application unlocks the keyring, through the prompt the user answers: the next
        # retry serves the same store, with no prompt of the daemon's.
        unlock_through_service(answer=lambda: answer_prompt("Return", text=PASSWORD))
        d.hello_until(READY, timeout=40)
        self.assertEqual(dt.device_id(), made)
        self.assertEqual((self.calls.count("Prompt"), self.calls.count("Dismiss")), (2, 0))
        self.assertTrue(running(keyring))
        self.assertEqual(d.stop(), 0, d.lines)


if __name__ == "__main__":
    names = [f"Prompter.{n}" for n in sys.argv[1:]] or ["Prompter"]
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
