"""The daemon korvaned as its clients and its user see it: started for real inside a private
session bus with gnome-keyring (with-keyring.sh), in a network namespace of its own, driven over
"core.sock" by korvane_client. argv: GROUP [test names]; the environment names the binary
(KORVANED), protoc and the .proto root."""
import contextlib
import fcntl
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvane_client as kc  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import xvfb as xvfb_server  # noqa: E402

KORVANED = os.environ["KORVANED"]
# Under ThreadSanitizer (KORVANE_TSAN=1, set for such a build) every byte the daemon touches has
# twice as much shadow memory beside it, plus the sanitizer's metadata and allocator caches, so
# bounds on its resident memory are four times as large.
MEMORY_SCALE = 4 if os.environ.get("KORVANE_TSAN") == "1" else 1
READY = b'"ready"'
# How long the daemon's opening of its store runs before the daemon takes the clients that wait
# and answers them in the limited way (kStartGrace).
START_GRACE = 3
ERR_OK, ERR_INCOMPATIBLE, ERR_INVALID_STATE, ERR_RECOVERY, ERR_INVALID_REQUEST = 0, 1, 5, 6, 7


def data_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "korvane")


def store_path():
    return os.path.join(data_dir(), "korvane-vault.db")


def secret_listing():
    r = subprocess.run(["secret-tool", "search", "--all", "--unlock", "application", "io.korvane.app",
                        "vault-id", "primary", "schema", "1"], capture_output=True)
    return r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def item_count():
    return sum(1 for line in secret_listing().splitlines() if line.startswith("[/"))


def secret_bytes(env=None):
    """The store's secret from the keyring of this session, or of the session `env` names."""
    r = subprocess.run(["secret-tool", "lookup", "application", "io.korvane.app", "vault-id", "primary",
                        "schema", "1"], capture_output=True, env=env)
    return r.stdout


def clear_secrets():
    subprocess.run(["secret-tool", "clear", "application", "io.korvane.app"], capture_output=True)


def sqlcipher_key(secret):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"korvane/storage/sqlcipher/v1").derive(secret)
    return key.hex()


def sqlcipher(sql, secret=None, path=None):
    secret = secret if secret is not None else secret_bytes()
    script = f"PRAGMA key = \"x'{sqlcipher_key(secret)}'\";\n{sql}\n"
    r = subprocess.run(["sqlcipher", path or store_path()], input=script.encode(), capture_output=True)
    lines = r.stdout.decode().strip().splitlines()
    return lines[1:] if lines[:1] == ["ok"] else lines  # the key pragma's own answer


def lock_file_free():
    fd = os.open(os.path.join(data_dir(), ".korvane-core.lock"), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def device_id():
    """This device's id, from the profile the daemon (running, ready) describes on request."""
    c = kc.Client()
    try:
        if c.call("subscribe_events")[0] != ERR_OK:
            raise AssertionError("subscribe_events refused")
        c.events.clear()
        if c.call("describe_device")[0] != ERR_OK:
            raise AssertionError("describe_device refused")
        events = list(c.events)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            for e in events:
                payload = json.loads(e.payload)
                if payload.get("event") == "device_profile_changed":
                    return payload["device_id"]
            m = c.read_frame()
            if m.WhichOneof("message") == "event":
                events.append(m.event)
        raise AssertionError("no device profile described")
    finally:
        c.close()


class Daemon:
    """One korvaned process; its standard error collected line by line."""

    def __init__(self, env=None, wrapper=None):
        self.lines = []
        self.env = dict(os.environ)
        self.env.setdefault("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket")
        self.env.update(env or {})
        self.started = time.monotonic()
        self.proc = subprocess.Popen((wrapper or []) + [KORVANED], env=self.env, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_line(self, text, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in list(self.lines):
                if text in line:
                    return line
            if self.proc.poll() is not None:
                self.reader.join(1)
            time.sleep(0.02)
        raise AssertionError(f"no line with {text!r}; lines: {self.lines}")

    def wait_socket(self, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                c = kc.Client()
                return c
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError(f"daemon ended {self.proc.returncode}: {self.lines}")
                time.sleep(0.02)
        raise AssertionError("socket never appeared")

    def greet(self):
        """One greeting's answer, on a connection of its own."""
        c = self.wait_socket()
        try:
            return c.hello()
        finally:
            c.close()

    def hello_until(self, answer, timeout=30.0):
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            try:
                c = kc.Client()
                last = c.hello()
                c.close()
                if last == (ERR_OK, answer):
                    return
            except (OSError, kc.Closed):
                pass
            time.sleep(0.05)
        raise AssertionError(f"hello never answered {answer}: last {last}, lines {self.lines}")

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=10.0):
        code = self.proc.wait(timeout)
        self.reader.join(2)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def fresh_folders(prefix="korvaned-"):
    """Points the daemon's folders at fresh ones in a new temporary folder, which it returns. The
    daemon keeps the shell hook and the coding settings in the home and configuration folders:
    fresh ones too, so that no case touches the machine's own."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.environ["XDG_DATA_HOME"] = os.path.join(root, "data")
    run = os.path.join(root, "run")
    os.makedirs(run, mode=0o700)
    os.environ["XDG_RUNTIME_DIR"] = run
    os.environ["XDG_STATE_HOME"] = os.path.join(root, "state")
    os.environ["HOME"] = os.path.join(root, "home")
    os.makedirs(os.environ["HOME"], mode=0o700)
    os.environ["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    return root


class DaemonTest(unittest.TestCase):
    def setUp(self):
        # Every case starts from a fresh installation in fresh folders.
        self.root = fresh_folders()
        clear_secrets()
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, **kw):
        d = Daemon(**kw)
        self.daemons.append(d)
        return d


class Start(DaemonTest):
    def test_fresh_keyring_start_serves_and_stops_cleanly(self):
        d = self.start()
        d.hello_until(READY)
        self.assertTrue(d.lines[0].startswith("korvaned: starting 0.5.9 "), d.lines)
        self.assertEqual(item_count(), 1)
        listing = secret_listing()
        for attribute in ("attribute.application = io.korvane.app", "attribute.vault-id = primary",
                          "attribute.schema = 1"):
            self.assertIn(attribute, listing)
        self.assertEqual(sqlcipher("PRAGMA user_version;"), ["40"])
        sock = kc.socket_path()
        self.assertEqual(os.stat(sock).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(sock)).st_mode & 0o777, 0o700)
        t = time.monotonic()
        self.assertEqual(d.stop(), 0, d.lines)
        self.assertLess(time.monotonic() - t, 10)
        self.assertFalse(os.path.exists(sock))
        self.assertTrue(lock_file_free())

    def test_refused_payloads_answer_and_the_connection_serves_on(self):
        d = self.start()
        d.hello_until(READY)
        c = kc.Client()
        rows = [
            ("set_app_foreground", b'{"command":"set_app_foreground","is_foreground":"yes"}', ERR_INVALID_REQUEST),
            ("set_app_foreground", b'{"command":"list_services"}', ERR_INVALID_REQUEST),
            ("list_services", b'{"command":', ERR_INVALID_REQUEST),
            ("hello", b"x", ERR_INVALID_REQUEST),
            (73, b"", ERR_INCOMPATIBLE),
            ("recover_core", b"", ERR_INVALID_STATE),
        ]
        for operation, payload, error in rows:
            with self.subTest(operation=operation, payload=payload):
                self.assertEqual(c.call(operation, payload)[0], error)
                self.assertEqual(c.hello(), (ERR_OK, READY))
        # A repeated id: the same bytes again, or 7 for other content.
        rid = os.urandom(16)
        first = c.call("set_app_foreground", b'{"command":"set_app_foreground","is_foreground":true}', rid)
        again = c.call("set_app_foreground", b'{"command":"set_app_foreground","is_foreground":true}', rid)
        other = c.call("set_app_foreground", b'{"command":"set_app_foreground","is_foreground":false}', rid)
        self.assertEqual(first, (ERR_OK, b""))
        self.assertEqual(again, first)
        self.assertEqual(other[0], ERR_INVALID_REQUEST)
        c.close()

    def test_a_second_daemon_and_a_live_socket_are_refused(self):
        d = self.start()
        d.hello_until(READY)
        second = self.start()
        self.assertEqual(second.wait(), 1)
        self.assertIn("korvaned: daemon ownership unavailable: encrypted core is already owned", second.lines)
        # Another data folder, the same runtime folder: the live socket is not taken over.
        third = self.start(env={"XDG_DATA_HOME": os.path.join(self.root, "other")})
        self.assertEqual(third.wait(), 1)
        self.assertIn("korvaned: daemon endpoint unavailable: local IPC endpoint already exists", third.lines)
        self.assertEqual(kc.Client().hello(), (ERR_OK, READY))

    def test_a_stale_socket_is_replaced(self):
        d = self.start()
        d.hello_until(READY)
        d.kill()
        self.assertTrue(os.path.exists(kc.socket_path()))
        again = self.start()
        again.hello_until(READY)
        self.assertEqual(os.stat(kc.socket_path()).st_mode & 0o777, 0o600)
        self.assertEqual(again.stop(), 0)

    def test_a_runtime_folder_open_to_the_group_is_refused(self):
        os.chmod(os.environ["XDG_RUNTIME_DIR"], 0o750)
        d = self.start()
        self.assertEqual(d.wait(), 1)
        self.assertIn("korvaned: daemon endpoint unavailable: local IPC runtime directory rejected", d.lines)
        self.assertFalse(os.path.exists(os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvane")))

    def test_without_a_runtime_folder_nothing_is_created(self):
        d = self.start(env={"XDG_RUNTIME_DIR": ""})
        self.assertEqual(d.wait(), 1)
        self.assertIn("korvaned: daemon paths unavailable: daemon runtime directory is unavailable", d.lines)
        self.assertFalse(os.path.exists(data_dir()))


def lock_keyring():
    import dbus
    bus = dbus.SessionBus()
    service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                             "org.freedesktop.Secret.Service")
    service.Lock([service.ReadAlias("default")])


class Locked(DaemonTest):
    def test_a_locked_keyring_retries_until_unlocked(self):
        lock_keyring()
        d = self.start()
        d.wait_line("korvaned: platform vault is locked; retrying in 5s")
        c = d.wait_socket()
        self.assertEqual(c.hello(), (ERR_OK, b'"vault_locked"'))
        self.assertEqual(c.call("list_services", b'{"command":"list_services"}')[0], ERR_INVALID_STATE)
        self.assertEqual(c.call("recover_core")[0], ERR_INVALID_STATE)
        c.close()
        d.wait_line("korvaned: platform vault is locked; retrying in 10s", timeout=8)
        # Unlocked (the keyring restarted unlocked): the next attempt serves.
        subprocess.run(os.environ["KORVANE_KEYRING_RESTART"], shell=True, check=True)
        d.hello_until(READY, timeout=15)
        self.assertEqual(item_count(), 1)
        self.assertEqual(d.stop(), 0)

    def test_a_signal_in_a_limited_mode_exits_1(self):
        lock_keyring()
        d = self.start()
        retry = d.wait_line("; retrying in 5s")
        d.wait_socket().close()
        self.assertEqual(d.stop(), 1)
        cause = retry[len("korvaned: "):-len("; retrying in 5s")]
        self.assertIn("korvaned: encrypted core unavailable: " + cause, d.lines)
        subprocess.run(os.environ["KORVANE_KEYRING_RESTART"], shell=True, check=True)


def first_start_and_stop(test):
    d = test.start()
    d.hello_until(READY)
    test.assertEqual(d.stop(), 0)


class Recovery(DaemonTest):
    def recover(self, d, expected_state, present):
        c = d.wait_socket()
        self.assertEqual(c.hello(), (ERR_OK, expected_state))
        self.assertEqual(c.call("list_services", b'{"command":"list_services"}')[0], ERR_RECOVERY)
        old_secret = secret_bytes()
        t = time.monotonic()
        self.assertEqual(c.call("recover_core"), (ERR_OK, b""))
        self.assertTrue(c.is_closed(wait=2.0))
        self.assertLess(time.monotonic() - t, 0.6)
        c.close()
        d.hello_until(READY)
        folders = [f for f in os.listdir(data_dir()) if f.startswith("recovered-")]
        self.assertEqual(len(folders), 1)
        self.assertEqual(sorted(os.listdir(os.path.join(data_dir(), folders[0]))), sorted(present))
        self.assertFalse(os.path.exists(os.path.join(data_dir(), "panic.marker")))
        self.assertNotEqual(secret_bytes(), old_secret)
        self.assertEqual(sqlcipher("SELECT count(*) FROM sqlite_master WHERE name='korvane_never';"), ["0"])
        self.assertEqual(d.stop(), 0)

    def test_damaged_stores_go_to_recovery_and_a_reset_starts_over(self):
        for damage in ("header", "truncated"):
            with self.subTest(damage=damage):
                self.setUp()
                first_start_and_stop(self)
                with open(store_path(), "r+b") as f:
                    if damage == "header":
                        f.write(b"\xff" * 64)
                    else:
                        f.truncate(100)
                present = [n for n in os.listdir(data_dir()) if n.startswith("korvane-vault.db")]
                d = self.start()
                d.wait_line("korvaned: local encrypted state requires recovery; serving recovery only")
                self.recover(d, b'"recovery_required"', present)
                self.tearDown()

    def test_several_matching_secrets_go_to_recovery(self):
        first_start_and_stop(self)
        subprocess.run(["secret-tool", "store", "--label=second", "application", "io.korvane.app",
                        "vault-id", "primary", "schema", "1", "copy", "2"], input=b"x" * 32, check=True)
        self.assertEqual(item_count(), 2)
        d = self.start()
        d.wait_line("requires recovery; serving recovery only")
        c = d.wait_socket()
        self.assertEqual(c.hello(), (ERR_OK, b'"recovery_required"'))
        c.close()

    def test_a_foreign_marker_costs_the_key_and_side_files_are_set_aside(self):
        first_start_and_stop(self)
        os.remove(store_path())
        for side in ("-wal", "-shm"):
            if os.path.exists(store_path() + side):
                os.remove(store_path() + side)
        # No store file, but a stale log and journal beside where it would be.
        for side in ("-wal", "-journal"):
            with open(store_path() + side, "wb") as f:
                f.write(b"stale")
        with open(os.path.join(data_dir(), "panic.marker"), "wb") as f:
            f.write(b"not the marker")
        d = self.start()
        d.wait_line("korvaned: this installation was cryptographically erased; serving recovery only")
        self.assertEqual(item_count(), 0)
        c = d.wait_socket()
        self.assertEqual(c.hello(), (ERR_OK, b'"panicked"'))
        c.close()
        self.recover(d, b'"panicked"', ["korvane-vault.db-wal", "korvane-vault.db-journal"])


class Panic(DaemonTest):
    def test_panic_over_ipc_erases_and_the_next_start_stays_erased(self):
        d = self.start()
        d.hello_until(READY)
        c = kc.Client()
        self.assertEqual(c.call("subscribe_events"), (ERR_OK, b""))
        self.assertEqual(c.call("panic", b'{"command":"panic"}'), (ERR_OK, b""))
        self.assertEqual(d.wait(), 70)
        self.assertIn("korvaned: encrypted core ended unexpectedly (Returned); exiting so it is restarted", d.lines)
        states = []
        try:
            while True:
                m = c.read_frame()
                if m.WhichOneof("message") == "event":
                    e = json.loads(m.event.payload)
                    if e.get("event") == "lifecycle_changed":
                        states.append(e["state"])
        except (kc.Closed, OSError):
            pass
        self.assertEqual(states[:2], ["panicking", "panicked"])
        with open(os.path.join(data_dir(), "panic.marker"), "rb") as f:
            self.assertEqual(f.read(), b"KORVANE-PANIC-V1\n")
        self.assertEqual(item_count(), 0)
        again = self.start()
        again.wait_line("this installation was cryptographically erased; serving recovery only")
        c = again.wait_socket()
        self.assertEqual(c.hello(), (ERR_OK, b'"panicked"'))
        self.assertEqual(c.call("recover_core"), (ERR_OK, b""))
        c.close()
        again.hello_until(READY)
        self.assertEqual(again.stop(), 0)


def foreign_connect():
    """Connects as uid 65534 (the socket file's mode still lets it connect through the capability)
    and reports what it read before the end of input."""
    code = ("import socket,sys;s=socket.socket(socket.AF_UNIX);s.settimeout(5);s.connect(sys.argv[1]);"
            "print(len(s.recv(100)))")
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
                        "--ambient-caps=+dac_override", sys.executable, "-c", code, kc.socket_path()],
                       capture_output=True, timeout=20)
    return r.returncode, r.stdout.decode().strip(), r.stderr.decode()


class Sessions(DaemonTest):
    def test_foreign_users_and_the_33rd_connection_are_closed_without_a_byte(self):
        d = self.start()
        d.hello_until(READY)
        code, out, err = foreign_connect()
        self.assertEqual((code, out), (0, "0"), err)
        clients = [kc.Client() for _ in range(32)]
        for c in clients:
            self.assertEqual(c.hello(), (ERR_OK, READY))
        extra = kc.Client()
        self.assertTrue(extra.is_closed())
        clients.pop().close()
        time.sleep(0.2)
        late = kc.Client()
        self.assertEqual(late.hello(), (ERR_OK, READY))
        for c in clients + [late, extra]:
            c.close()

    def test_frame_limits(self):
        d = self.start()
        d.hello_until(READY)
        half = kc.Client()
        half.send_raw(b"\x00")
        idle = kc.Client()
        self.assertEqual(idle.hello(), (ERR_OK, READY))
        big = kc.Client()
        big.send_raw((1048577).to_bytes(4, "big"))
        self.assertTrue(big.is_closed())
        largest = kc.Client()
        largest.send_raw((1048576).to_bytes(4, "big"))
        self.assertFalse(largest.is_closed(wait=1.0))
        time.sleep(9.5)
        self.assertTrue(half.is_closed(wait=3.0))
        self.assertEqual(idle.hello(), (ERR_OK, READY))
        for c in (half, idle, big, largest):
            c.close()

    def test_a_client_that_stops_reading_is_cut(self):
        d = self.start()
        d.hello_until(READY)
        slow = kc.Client()
        self.assertEqual(slow.call("subscribe_events"), (ERR_OK, b""))
        fast = kc.Client()
        self.assertEqual(fast.call("subscribe_events"), (ERR_OK, b""))
        sender = kc.Client()
        sent = 0
        deadline = time.monotonic() + 60
        while sent < 3000 and time.monotonic() < deadline:
            if sender.call("list_services", b'{"command":"list_services"}')[0] == ERR_OK:
                sent += 1
            if sent % 100 == 0:
                # The fast client keeps up.
                fast.sock.setblocking(False)
                try:
                    while fast.sock.recv(65536):
                        pass
                except BlockingIOError:
                    pass
                fast.sock.setblocking(True)
        got = 0
        slow.sock.settimeout(15)
        try:
            while True:
                chunk = slow.sock.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
        except socket.timeout:
            self.fail("the slow client was never cut")
        self.assertGreater(got, 0)
        self.assertEqual(sender.hello(), (ERR_OK, READY))

    def test_commands_that_would_amplify_in_parsing_are_refused_within_bounded_memory(self):
        d = self.start()
        d.hello_until(READY)
        # Eight frames of about 1 MiB each whose ignored member is a list of empty lists: valid
        # JSON with a value for every one and a half bytes.
        head, tail = b'{"command":"list_services","x":[', b"[]]}"
        payload = head + b"[]," * ((1048576 - 256 - len(head) - len(tail)) // 3) + tail
        self.assertLessEqual(len(kc.request_frame("list_services", payload)), 1048576 + 4)
        clients = [kc.Client() for _ in range(8)]
        before = peak_rss_kib(d.proc.pid)
        for c in clients:
            c.send_raw(kc.request_frame("list_services", payload))
        for c in clients:
            r = c.response()
            self.assertEqual((r.error, bytes(r.payload)), (ERR_INVALID_REQUEST, b""))
        grown = peak_rss_kib(d.proc.pid) - before
        print(f"peak resident memory grew by {grown} KiB for 8 frames of 1 MiB", file=sys.stderr)
        self.assertLess(grown, 48 * 1024 * MEMORY_SCALE)
        # A command as large whose values are long passes.
        long_values = json.dumps({"command": "list_services", "x": ["a" * 60] * 16000}).encode()
        self.assertGreater(len(long_values), 1000000)
        self.assertEqual(clients[0].call("list_services", long_values)[0], ERR_OK)
        self.assertEqual(clients[1].hello(), (ERR_OK, READY))
        for c in clients:
            c.close()


def pids_group(limit):
    """A new pids control group (version 1 or 2) next to this process's own, allowing `limit`
    tasks; its folder, or None when there is no pids hierarchy to write to."""
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for _, controllers, path in lines:
        if controllers == "pids":
            roots = ["/sys/fs/cgroup/pids"]
        elif controllers == "":
            roots = ["/sys/fs/cgroup", "/sys/fs/cgroup/unified"]
        else:
            continue
        for root in roots:
            folder = os.path.join(root + path.rstrip("/"), f"korvane-test-{os.getpid()}-{time.monotonic_ns()}")
            try:
                os.mkdir(folder)
            except OSError:
                continue
            try:
                with open(os.path.join(folder, "pids.max"), "w") as f:
                    f.write(str(limit))
                return folder
            except OSError:
                os.rmdir(folder)
    return None


def in_group_with_files(group, files):
    """A wrapper that starts the daemon inside the control group with a limit of open files."""
    return ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && n=$1 && shift && exec prlimit --nofile="$n:$n" -- "$@"',
            group, str(files)]


def remove_group(folder):
    for _ in range(100):
        try:
            os.rmdir(folder)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.05)


@contextlib.contextmanager
def black_hole(path):
    """A Unix socket at `path` that takes every connection and never says a word, as a bus that
    hangs does."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        yield path
    finally:
        stop.set()
        t.join(2)
        for s in held:
            s.close()
        listener.close()


def mirror_socket_path():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvane", "mirror.sock")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class Faults(DaemonTest):
    def test_sigkill_during_a_burst_leaves_a_sound_store(self):
        d = self.start()
        d.hello_until(READY)
        c = kc.Client()
        stop = threading.Event()

        def burst():
            try:
                while not stop.is_set():
                    c.call("set_app_foreground", b'{"command":"set_app_foreground","is_foreground":true}')
                    c.call("list_services", b'{"command":"list_services"}')
            except (OSError, kc.Closed):
                pass

        t = threading.Thread(target=burst)
        t.start()
        time.sleep(1)
        d.kill()
        stop.set()
        t.join(5)
        again = self.start()
        again.hello_until(READY)
        self.assertEqual(sqlcipher("PRAGMA quick_check;"), ["ok"])
        self.assertEqual(again.stop(), 0)

    def test_a_mirror_socket_flood_under_file_and_task_limits_leaves_it_serving(self):
        # The daemon under 1,024 open files and a task limit of 300, as a user service may run;
        # 1,100 connections that never send their ticket, then 600 more at once.
        group = pids_group(300)
        if group is None:
            self.skipTest("no pids control group to create")
        self.addCleanup(remove_group, group)
        d = self.start(wrapper=in_group_with_files(group, 1024))
        d.hello_until(READY)
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, max(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
        flood = []
        for burst in (1100, 600):
            for _ in range(burst):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(mirror_socket_path())
                flood.append(s)
            time.sleep(1.0)
            self.assertIsNone(d.proc.poll(), d.lines)
            for s in flood:
                s.close()
            flood.clear()
        # The daemon lives, answers, and its mirror socket still serves: a forged ticket is
        # read and its connection closed.
        self.assertEqual(kc.Client().hello(), (ERR_OK, READY))
        late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        late.settimeout(5)
        late.connect(mirror_socket_path())
        late.sendall(struct.pack(">IB", 33, 32) + os.urandom(32))
        self.assertEqual(late.recv(1), b"")
        late.close()
        self.assertEqual(d.stop(), 0, d.lines)
        self.assertFalse(any("terminate" in line for line in d.lines), d.lines)

    def test_a_black_hole_system_bus_delays_hello_by_at_most_the_bound(self):
        with black_hole(os.path.join(self.root, "system_bus")) as hole:
            d = self.start(env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + hole})
            d.hello_until(READY, timeout=30)
            took = time.monotonic() - d.started
            print(f"start to first ready hello with a black-hole system bus: {took:.2f} s", file=sys.stderr)
            self.assertLess(took, 5 + 1 + 2)  # the bound, one second, and the store's first opening
            self.assertEqual(d.stop(), 0)

    def test_a_vault_waiting_on_a_black_hole_session_bus_leaves_hello_answering_and_a_signal_ends_it(self):
        with black_hole(os.path.join(self.root, "session_bus")) as hole:
            d = self.start(env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + hole})
            c = d.wait_socket()
            c.sock.settimeout(START_GRACE + 10)
            asked = time.monotonic()
            self.assertEqual(c.hello(), (ERR_OK, b'"starting"'))
            self.assertLess(time.monotonic() - asked, START_GRACE + 2)
            self.assertEqual(c.call("list_services", b'{"command":"list_services"}')[0], ERR_INVALID_STATE)
            c.close()
            signalled = time.monotonic()
            self.assertEqual(d.stop(timeout=10), 0, d.lines)
            self.assertLess(time.monotonic() - signalled, 3)
            self.assertFalse(os.path.exists(kc.socket_path()))
            self.assertTrue(lock_file_free())
            self.assertFalse(any("retrying" in line for line in d.lines), d.lines)

    def test_a_full_disk_gives_errors_and_loses_nothing(self):
        first_start_and_stop(self)
        d = self.start()
        d.hello_until(READY)
        self.assertEqual(d.stop(), 0)
        # The data folder on a small tmpfs that is then filled to the brim.
        mnt = os.path.join(self.root, "small")
        os.makedirs(mnt)
        script = f"""
set -e
mount -t tmpfs -o size=2m tmpfs {mnt}
cp -a {os.environ['XDG_DATA_HOME']}/. {mnt}/
dd if=/dev/zero of={mnt}/filler bs=64k 2>/dev/null || true
XDG_DATA_HOME={mnt} {sys.executable} {os.path.abspath(__file__)} --full-disk-child {mnt}
"""
        r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, timeout=120, env=os.environ)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())


TRAY_WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "core", "session-agent",
                            "tray", "tests", "watcher.py")


def tray_labels(service, menu_path):
    """The labels of the whole menu the tray serves, read with GetLayout."""
    code = ("import dbus, json, sys\n"
            "bus = dbus.SessionBus()\n"
            "menu = bus.get_object(sys.argv[1], sys.argv[2], introspect=False)\n"
            "rev, root = menu.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface='com.canonical.dbusmenu')\n"
            "out = []\n"
            "def walk(n):\n"
            "    if 'label' in n[1]: out.append(str(n[1]['label']))\n"
            "    for c in n[2]: walk(c)\n"
            "walk(root)\n"
            "print(json.dumps(out))\n")
    r = subprocess.run([sys.executable, "-c", code, service, menu_path], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return json.loads(r.stdout)


class Agent(DaemonTest):
    """The session agent started before the daemon, then the real daemon beside it."""

    def connections_from(self, pid):
        """How many connections to the daemon's socket the given process holds."""
        rows = [line.split() for line in subprocess.run(["ss", "-xpn"], capture_output=True, text=True).stdout.splitlines()]
        rows = [r for r in rows if len(r) >= 8 and r[0] == "u_str" and r[1] == "ESTAB"]
        ours = {r[5] for r in rows if any(f"pid={pid}," in f for f in r[8:])}
        sock = kc.socket_path()
        return sum(1 for r in rows if r[4] == sock and r[7] in ours)

    def wait_for(self, check, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if check():
                return
            time.sleep(0.2)
        raise AssertionError("never happened: " + subprocess.run(["ss", "-xpn"], capture_output=True,
                                                                  text=True).stdout)

    def copy(self, display, data, target=None):
        argv = ["xclip", "-quiet", "-selection", "clipboard", "-i"] + (["-t", target] if target else [])
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, env=dict(os.environ, DISPLAY=display),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(data)
        p.stdin.close()
        self.owners.append(p)

    def test_the_agent_first_then_the_daemon_binds_and_takes_its_posts(self):
        xvfb, display = xvfb_server.start()
        self.owners = []
        # A status-notifier watcher on the session bus, so that the agent's tray shows its item.
        watcher = subprocess.Popen([sys.executable, TRAY_WATCHER, "--count", "1", "--seconds", "120"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.owners.append(watcher)
        self.assertIn("ready", watcher.stdout.readline())
        agent = subprocess.Popen([os.environ["KORVANE_SESSION_AGENT"]], env=dict(os.environ, DISPLAY=display),
                                 stderr=subprocess.PIPE)
        lines = []
        reader = threading.Thread(target=lambda: [lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                                                  for raw in agent.stderr], daemon=True)
        reader.start()

        def wait_count(text, n, timeout=20.0):
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                if sum(1 for l in list(lines) if text in l) >= n:
                    return
                time.sleep(0.02)
            raise AssertionError(f"{n} x {text!r} never printed; lines: {lines}")

        try:
            # No daemon yet: the copy is lost with one line, and the agent's staging folders exist.
            time.sleep(0.5)
            self.copy(display, b"before the daemon")
            wait_count("daemon unavailable; retrying on the next copy", 1)
            self.copy(display, b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 200, "image/png")
            wait_count("daemon unavailable; retrying on the next copy", 2)
            # The daemon still binds its socket in the runtime folder the agent already uses.
            d = self.start()
            d.hello_until(READY)
            sock = kc.socket_path()
            self.assertEqual(os.stat(os.path.dirname(sock)).st_mode & 0o777, 0o700)
            # A text and an image are posted to the real daemon, which takes both.
            self.copy(display, b"after the daemon")
            wait_count("captured a copy", 1)
            self.copy(display, b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 300, "image/png")
            wait_count("captured a copy", 2)
            staged = os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvane", "clipboard-out")
            self.assertEqual(os.stat(staged).st_mode & 0o777, 0o700)
            self.assertTrue(any(n.endswith(".png") for n in os.listdir(staged)), os.listdir(staged))
            self.assertFalse([l for l in lines if "refused" in l], lines)
            # The tray registered its item and keeps its own event connection to the daemon beside
            # the agent's (the clipboard's requests connect only while they run); its menu is
            # served on the bus.
            registered = json.loads(watcher.stdout.readline())
            self.assertEqual(registered["properties"]["Id"], "korvane", registered)
            self.wait_for(lambda: self.connections_from(agent.pid) >= 2, 20)
            labels = tray_labels(registered["service"], registered["properties"]["Menu"])
            self.assertIn("No devices yet", labels)
            self.assertIn("Open KorVane", labels)
            self.assertFalse([l for l in lines if "refused" in l], lines)
            self.assertEqual(d.stop(), 0, d.lines)
        finally:
            agent.kill()
            agent.wait()
            for p in self.owners:
                p.kill()
                p.wait()
            xvfb.kill()
            xvfb.wait()


class Bridge(DaemonTest):
    """The bridge library, loaded by a C stand-in for the UI runtime, against the real daemon."""

    def test_the_ui_library_connects_lists_services_and_closes_its_connection(self):
        d = self.start()
        d.hello_until(READY)
        r = subprocess.run([os.environ["KORVANE_BRIDGE_HOST"], os.environ["KORVANE_BRIDGE"], "--daemon"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        # The library's shutdown closes its own connection only: the daemon serves on.
        self.assertEqual(kc.Client().hello(), (ERR_OK, READY))
        self.assertEqual(d.stop(), 0, d.lines)

    def test_the_ui_library_follows_a_daemon_that_comes_late_and_restarts(self):
        host = subprocess.Popen([os.environ["KORVANE_BRIDGE_HOST"], os.environ["KORVANE_BRIDGE"], "--late-daemon"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def step(expected):
                line = host.stdout.readline().decode("utf-8", "replace").strip()
                self.assertEqual(line, f"c_host: {expected}", host.stderr.read().decode("utf-8", "replace")
                                 if not line else line)

            step("waiting for the daemon")
            d = self.start()
            d.hello_until(READY)
            host.stdin.write(b"go\n")
            host.stdin.flush()
            step("restart the daemon")
            # The chosen label the library set and cleared is gone from the store; the daemon's
            # default label stays.
            self.assertEqual(sqlcipher("SELECT id FROM records WHERE id LIKE 'device/%label%' ORDER BY id;"),
                             ["device/default-label/v1"])
            self.assertEqual(d.stop(), 0, d.lines)
            d = self.start()
            d.hello_until(READY)
            host.stdin.write(b"go\n")
            host.stdin.flush()
            code = host.wait(120)
            self.assertEqual(code, 0, host.stderr.read().decode("utf-8", "replace"))
            # The library's shutdown closed its own connection only.
            self.assertEqual(kc.Client().hello(), (ERR_OK, READY))
            self.assertEqual(d.stop(), 0, d.lines)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()


def full_disk_child(mnt):
    """Inside the private mount namespace: the daemon on a full disk fails its attempt with an
    error line (or serves); with room again it serves the same store, intact."""
    os.environ["XDG_DATA_HOME"] = mnt
    d = Daemon()
    try:
        d.wait_socket().close()
        time.sleep(1)
        print("\n".join(d.lines))
        os.remove(os.path.join(mnt, "filler"))
        d.hello_until(READY, timeout=30)
        assert sqlcipher("PRAGMA quick_check;") == ["ok"]
        assert sqlcipher("PRAGMA user_version;") == ["40"]
        assert d.stop() == 0
    finally:
        d.kill()


def run_group(module_name):
    """Runs the cases that argv names (GROUP [test names]) in the module `module_name` and exits
    with 0 when every one passed, else 1."""
    group = sys.argv[1]
    names = [f"{group}.{n}" for n in sys.argv[2:]] or [group]
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[module_name])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    if sys.argv[1] == "--full-disk-child":
        full_disk_child(sys.argv[2])
        sys.exit(0)
    run_group(__name__)
