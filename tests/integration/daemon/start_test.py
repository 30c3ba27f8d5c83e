"""korvaned's start as the clients that connect meanwhile meet it, each case in fresh folders in a
network namespace of its own, driven over "core.sock" as in daemon_test.py.

  Busy  beside an unlocked gnome-keyring (with-keyring.sh), with every core of the machine busy
  Slow  on the fake Secret Service (tests/integration/fake_secret_service.py) on a private bus
        without a keyring (with-keyring.sh --bus-only): slow to answer, or with a prompt left up

argv: GROUP [test names]."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_test as dt  # noqa: E402
import korvane_client as kc  # noqa: E402

FAKE_SERVICE = os.path.join(HERE, "..", "fake_secret_service.py")
STARTING = b'"starting"'
LOCKED = b'"vault_locked"'
CUT = (kc.Closed, BrokenPipeError, ConnectionResetError)


def connect_when_bound(timeout=60.0):
    """A connection to core.sock as soon as the socket takes one; its reads wait up to 60 s."""
    end = time.monotonic() + timeout
    while True:
        try:
            return kc.Client(timeout=60.0)
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > end:
                raise
            time.sleep(0.005)


LIST = b'{"command":"list_services"}'


def greet_until_ready(client, answers):
    """Greets on the one connection every 50 ms until the answer is `ready`, asking for the
    services after each greeting (which only a core takes: the limited answering refuses it);
    each greeting's and request's answers are added to `answers`. A closed connection raises."""
    while True:
        answer = client.hello()
        answers.append((answer, client.call("list_services", LIST)[0]))
        if answer == (dt.ERR_OK, dt.READY):
            return
        time.sleep(0.05)


class StartTest(unittest.TestCase):
    def setUp(self):
        self.root = dt.fresh_folders("korvaned-start-")
        self.daemons = []
        self.owned = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        for p in self.owned:
            p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        d = dt.Daemon()
        self.daemons.append(d)
        return d


class Busy(StartTest):
    def test_a_client_greeting_on_one_connection_from_the_start_reads_ready_with_every_core_busy(self):
        for _ in range(len(os.sched_getaffinity(0))):
            self.owned.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        # The first start makes the store; the later ones open it.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                answers, failure = [], []

                def client():
                    try:
                        greet_until_ready(connect_when_bound(), answers)
                    except (OSError, kc.Closed) as e:
                        failure.append(repr(e))

                t = threading.Thread(target=client)
                t.start()
                d = self.start()
                t.join(120)
                self.assertEqual(d.stop(), 0, d.lines)
                self.assertFalse(t.is_alive())
                self.assertEqual(failure, [], f"answers {answers}; daemon {d.lines}")
                # An ordinary start shows the client no limited mode: the core took every request
                # (it greets with its own "starting" until it is ready).
                self.assertEqual(answers[-1][0], (dt.ERR_OK, dt.READY))
                self.assertEqual({error for _, error in answers}, {dt.ERR_OK}, f"answers {answers}")


class Slow(StartTest):
    def fake(self, modes):
        """The fake Secret Service in `modes`, once it owns its name; the lines it prints after
        "ready" are collected in self.fake_lines."""
        p = subprocess.Popen([sys.executable, FAKE_SERVICE, modes], stdout=subprocess.PIPE, text=True)
        self.owned.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        self.fake_lines = []
        threading.Thread(target=lambda: [self.fake_lines.append(line.strip()) for line in p.stdout],
                         daemon=True).start()
        return p

    def assert_served_in_full(self, client):
        """The connection meets the core: every request taken until `ready`, and no cut."""
        answers = []
        greet_until_ready(client, answers)
        self.assertEqual({error for _, error in answers}, {dt.ERR_OK}, f"answers {answers}")

    def test_a_client_that_connects_during_the_grace_meets_the_core(self):
        # Answers held for 1 s: the opening ends within the grace.
        self.fake("slow=1")
        d = self.start()
        c = d.wait_socket()
        c.sock.settimeout(60)
        self.assert_served_in_full(c)
        c.close()
        self.assertEqual(d.stop(), 0, d.lines)

    def test_a_client_kept_connected_while_the_store_opens_reads_starting_then_reconnects_to_ready(self):
        # Answers held for 8 s: the opening outlasts the grace by far.
        self.fake("slow=8")
        d = self.start()
        c = d.wait_socket()
        c.sock.settimeout(60)
        answers = []
        # A tray's connection: it greets every 200 ms until the daemon closes it.
        with self.assertRaises(CUT):
            while True:
                answer = c.hello()
                answers.append((time.monotonic(), answer))
                time.sleep(0.2)
        c.close()
        self.assertTrue(answers, d.lines)
        self.assertEqual({a for _, a in answers}, {(dt.ERR_OK, STARTING)}, d.lines)
        # Nothing is taken before the grace has run out.
        self.assertGreaterEqual(answers[0][0] - d.started, dt.START_GRACE)
        again = kc.Client(timeout=60)
        self.assert_served_in_full(again)
        again.close()
        # The same run, never started again.
        self.assertIsNone(d.proc.poll())
        self.assertEqual(sum(1 for line in d.lines if line.startswith("korvaned: starting ")), 1, d.lines)
        self.assertEqual(d.stop(), 0, d.lines)

    def test_while_a_prompt_stays_up_the_greeting_says_vault_locked_and_a_signal_ends_the_daemon_at_once(self):
        fake = self.fake("locked-hidden,prompt-ignore")
        d = self.start()
        end = time.monotonic() + 30
        while "prompt" not in self.fake_lines:
            self.assertLess(time.monotonic(), end, f"no prompt; fake {self.fake_lines}, daemon {d.lines}")
            time.sleep(0.05)
        c = d.wait_socket()
        c.sock.settimeout(60)
        self.assertEqual(c.hello(), (dt.ERR_OK, LOCKED))
        self.assertEqual(c.call("list_services", LIST)[0], dt.ERR_INVALID_STATE)
        c.close()
        signalled = time.monotonic()
        self.assertEqual(d.stop(signal.SIGTERM, timeout=10), 0, d.lines)
        self.assertLess(time.monotonic() - signalled, 3)
        self.assertFalse(os.path.exists(kc.socket_path()))
        self.assertTrue(dt.lock_file_free())
        # The prompt is the user's: the daemon's end leaves it up, not dismissed.
        self.assertIsNone(fake.poll())
        self.assertNotIn("dismiss", self.fake_lines)


if __name__ == "__main__":
    dt.run_group(__name__)
