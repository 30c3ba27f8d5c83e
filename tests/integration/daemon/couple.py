"""Two real korvaned daemons against each other. Each runs in a network namespace of its own (a
veth pair joins the two: 10.77.0.1 and 10.77.0.2), with its own private session bus, unlocked
gnome-keyring and HOME/XDG folders (with-keyring.sh, kept open by a holder process for as long as
the side lives, so that its daemon can be stopped and started again on the same keyring and
store). Both are signed in to one account by writing the account and member records into both
stores while their daemons are stopped; then they pair over "core.sock" with the app declared in
the foreground, each side confirming its own list of grants. Each side's events are read from a
connection subscribed to them. Needs root; everything made here goes in `Couple.close()`, and
namespaces a dead run left behind are removed when the next couple is made."""
import itertools
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import daemon_test as dt
import korvane_client as kc

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_KEYRING = os.path.join(HERE, "..", "with-keyring.sh")
PREFIX = "kvcpl"
ACCOUNT_ID = "account-1"


def sh(*argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)}: {r.stderr.strip()}")


def remove_stale_namespaces():
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name, pid in re.findall(rf"\b({PREFIX}([0-9]+)s[0-9]+[ab])\b", listed):
        if int(pid) == os.getpid():
            continue
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def base58(data):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = alphabet[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def peer_id(public_key):
    """The transport's peer id of an Ed25519 identity key: the identity multihash of its
    protobuf-encoded public key, in base58."""
    encoded = bytes([0x08, 0x01, 0x12, len(public_key)]) + public_key
    return base58(bytes([0x00, len(encoded)]) + encoded)


def short_text(text):
    data = text.encode()
    return bytes([len(data)]) + data


def account_record(now_ms):
    return struct.pack(">Q", now_ms) + b"user@example.org"


def members_record(peers, now_ms):
    """Every peer a member verified for a day."""
    out = bytes([1, 0]) + short_text(ACCOUNT_ID) + struct.pack(">QQ", now_ms, 0) + bytes([len(peers)])
    for p in peers:
        out += short_text(p) + short_text("linux") + struct.pack(">Q", now_ms + 86_400_000)
    return out


class Events:
    """A connection subscribed to a daemon's events; a thread keeps every event, in order."""

    def __init__(self, path):
        self.client = kc.Client(path, timeout=None)
        error, _ = self.client.call("subscribe_events")
        if error != dt.ERR_OK:
            raise AssertionError(f"subscribe_events answered {error}")
        self.items = [json.loads(e.payload) for e in self.client.events]
        self.times = [time.monotonic()] * len(self.items)  # when each event was read
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                m = self.client.read_frame()
                if m.WhichOneof("message") == "event":
                    with self.cond:
                        self.items.append(json.loads(m.event.payload))
                        self.times.append(time.monotonic())
                        self.cond.notify_all()
        except (kc.Closed, OSError, ValueError):
            pass

    def mark(self):
        with self.cond:
            return len(self.items)

    def since(self, mark, name=None):
        with self.cond:
            return [e for e in self.items[mark:] if name is None or e["event"] == name]

    def wait(self, name, match=None, since=0, timeout=20.0):
        """The first event named `name` (and for which `match` holds) from position `since`;
        None when none came within `timeout` seconds."""
        return self.wait_timed(name, match, since, timeout)[0]

    def wait_timed(self, name, match=None, since=0, timeout=20.0):
        """wait(), with the monotonic time at which the event was read (None, None when none
        came)."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(since, len(self.items)):
                    e = self.items[i]
                    if e["event"] == name and (match is None or match(e)):
                        return e, self.times[i]
                left = end - time.monotonic()
                if left <= 0:
                    return None, None
                self.cond.wait(left)

    def close(self):
        self.client.close()


class Side:
    """One daemon with its namespace, session bus, keyring and folders."""

    def __init__(self, name, netns, work):
        self.name, self.netns = name, netns
        self.daemon = self.events = self.commands = None
        envfile = os.path.join(work, f"env-{name}")
        # The holder: with-keyring.sh's session, which writes its environment and then waits.
        self.holder = subprocess.Popen(
            [WITH_KEYRING, "/bin/sh", "-c", 'env -0 > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 86400', envfile],
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while not os.path.exists(envfile):
            if self.holder.poll() is not None or time.monotonic() > end:
                raise AssertionError(f"side {name}: the keyring session did not start")
            time.sleep(0.05)
        with open(envfile, "rb") as f:
            self.env = dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if b"=" in item)
        self.home = self.env["HOME"]
        self.env["XDG_STATE_HOME"] = os.path.join(self.home, ".local", "state")
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/system_bus_socket"
        self.downloads = os.path.join(self.home, "Downloads")
        os.makedirs(self.downloads)
        self.socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "korvane", "core.sock")
        self.store = os.path.join(self.env["XDG_DATA_HOME"], "korvane", "korvane-vault.db")

    # --- the daemon ---

    def start(self):
        """Starts korvaned in the side's namespace and waits until it is ready; then subscribes
        to its events and declares the app in the foreground."""
        self.daemon = dt.Daemon(env=self.env, wrapper=["ip", "netns", "exec", self.netns])
        end = time.monotonic() + 30
        while True:
            try:
                c = kc.Client(self.socket)
                answer = c.hello()
                c.close()
                if answer == (dt.ERR_OK, dt.READY):
                    break
            except (OSError, kc.Closed):
                pass
            if self.daemon.proc.poll() is not None or time.monotonic() > end:
                raise AssertionError(f"side {self.name}: korvaned not ready: {self.daemon.lines}")
            time.sleep(0.05)
        self.events = Events(self.socket)
        self.commands = kc.Client(self.socket, timeout=60)
        self.command("set_app_foreground", is_foreground=True)

    def stop(self, kill=False):
        """Stops the daemon with SIGTERM, or with SIGKILL (as a crash would) when `kill`."""
        if self.daemon is None:
            return
        for c in (self.events, self.commands):
            if c:
                c.close()
        self.events = self.commands = None
        if not kill and self.daemon.proc.poll() is None:
            self.daemon.proc.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(15)
            except subprocess.TimeoutExpired:
                pass
        self.daemon.kill()
        self.daemon = None

    def close(self):
        self.stop()
        if self.holder.poll() is None:
            try:
                os.killpg(self.holder.pid, signal.SIGTERM)
                self.holder.wait(15)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(self.holder.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.holder.wait()
        shutil.rmtree(self.env.get("KORVANE_KEYRING_ROOT", ""), ignore_errors=True)

    # --- the side's link ---

    def in_namespace(self, *argv):
        sh("ip", "netns", "exec", self.netns, *argv)

    def cut_udp(self, cut=True):
        """Drops every UDP packet to and from the side (the peer transport and discovery), or
        stops doing so; TCP, which pairing takes, still passes."""
        if cut:
            self.in_namespace("nft", "add table inet kvaway")
            for chain, hook in (("in", "input"), ("out", "output")):
                self.in_namespace("nft", f"add chain inet kvaway {chain} {{ type filter hook {hook} priority 0; }}")
                self.in_namespace("nft", f"add rule inet kvaway {chain} meta l4proto udp drop")
        else:
            self.in_namespace("nft", "delete table inet kvaway")

    def limit_rate(self, rate=None):
        """Sends at most `rate` (as tc writes it, e.g. "20mbit") from the side, or without a
        limit when none."""
        if rate:
            self.in_namespace("tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", rate, "burst", "64kb",
                              "latency", "500ms")
        else:
            self.in_namespace("tc", "qdisc", "del", "dev", "eth0", "root")

    # --- commands and events ---

    def call(self, operation, payload=b""):
        return self.commands.call(operation, payload)[0]

    def command(self, name, operation=None, **fields):
        """Sends {"command": name, fields...} on the operation of that name (or the one given);
        the local IPC error number must be 0."""
        payload = json.dumps({"command": name, **fields}).encode()
        error = self.call(operation or name, payload)
        if error != dt.ERR_OK:
            raise AssertionError(f"side {self.name}: {name} answered local IPC error {error}")

    def mark(self):
        return self.events.mark()

    def wait(self, name, match=None, since=0, timeout=20.0):
        return self.events.wait(name, match, since, timeout)

    def expect(self, name, match=None, since=0, timeout=20.0):
        e = self.wait(name, match, since, timeout)
        if e is None:
            raise AssertionError(f"side {self.name}: no {name} within {timeout} s; events since: "
                                 f"{[x['event'] for x in self.events.since(since)]}")
        return e

    def errors(self, since):
        return [e["code"] for e in self.events.since(since, "error")]

    # --- the store, read and written with the key from the side's keyring ---

    def sql(self, text):
        secret = dt.secret_bytes(env=self.env)
        return dt.sqlcipher(text, secret=secret, path=self.store)

    def identity_key(self):
        rows = self.sql("SELECT hex(value) FROM records WHERE id = 'identity/device-v1';")
        record = bytes.fromhex(rows[0])
        if len(record) != 69:
            raise AssertionError(f"side {self.name}: identity record of {len(record)} bytes")
        return record[37:69]

    def put_records(self, records):
        statements = "".join(
            f"INSERT INTO records(id, value) VALUES ('{key}', X'{value.hex()}') "
            f"ON CONFLICT(id) DO UPDATE SET value = excluded.value;\n" for key, value in records.items())
        self.sql("BEGIN;\n" + statements + "COMMIT;")
        for key, value in records.items():
            if self.sql(f"SELECT hex(value) FROM records WHERE id = '{key}';") != [value.hex().upper()]:
                raise AssertionError(f"side {self.name}: the record {key} was not written")


class Couple:
    """Sides a (10.77.0.1) and b (10.77.0.2), started and signed in to one account."""

    made = itertools.count()

    def __init__(self):
        if os.geteuid() != 0:
            raise PermissionError("network namespaces need root")
        remove_stale_namespaces()
        self.work = tempfile.mkdtemp(prefix="korvane-couple-")
        self.namespaces = []
        self.sides = []
        serial = next(Couple.made)
        try:
            for tag in ("a", "b"):
                ns = f"{PREFIX}{os.getpid()}s{serial}{tag}"
                sh("ip", "netns", "add", ns)
                self.namespaces.append(ns)
                sh("ip", "-n", ns, "link", "set", "lo", "up")
            na, nb = self.namespaces
            sh("ip", "-n", na, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", nb)
            for ns, address in ((na, "10.77.0.1"), (nb, "10.77.0.2")):
                sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0")
                sh("ip", "-n", ns, "link", "set", "eth0", "up")
            self.a = Side("a", na, self.work)
            self.sides.append(self.a)
            self.b = Side("b", nb, self.work)
            self.sides.append(self.b)
            self.sign_in()
        except BaseException:
            self.close()
            raise

    def sign_in(self):
        """First starts make each side's identity; with both stopped, each store gets the account
        and the member list of both; then both start again."""
        for s in self.sides:
            s.start()
        peers = [peer_id(s.identity_key()) for s in self.sides]
        for s in self.sides:
            s.stop()
        now = int(time.time() * 1000)
        for s in self.sides:
            s.put_records({"network/account/v1": account_record(now),
                           "network/members/v1": members_record(peers, now)})
        for s in self.sides:
            s.start()

    def pair(self, grants_a, grants_b, on_a_completed=None, timeout=60.0):
        """Pairs a (inviting) with b (joining), each confirming its own grants once the words
        show; a.peer and b.peer are then the other side's device id. `on_a_completed(event,
        read_at)` runs as soon as a's pairing_completed was read, before b's is waited for.
        Returns each side's pairing_completed event (a's, b's)."""
        marks = [s.mark() for s in self.sides]
        if self.a.call("create_pairing_invite") != dt.ERR_OK:
            raise AssertionError("create_pairing_invite refused")
        invite = self.a.expect("pairing_invite_ready", since=marks[0], timeout=timeout)
        self.b.command("accept_pairing_invite", qr_token=invite["qr_token"])
        for s, mark, grants in zip(self.sides, marks, (grants_a, grants_b)):
            words = s.expect("pairing_sas_ready", since=mark, timeout=timeout)
            s.command("decide_pairing", operation="confirm_pairing", session_id=words["session_id"],
                      decision="confirm", capabilities=grants)
        done = []
        for s, mark in zip(self.sides, marks):
            e, read_at = s.events.wait_timed("pairing_completed", since=mark, timeout=timeout)
            if e is None:
                raise AssertionError(f"side {s.name}: pairing did not complete: "
                                     f"{s.events.since(mark, 'pairing_failed')} {s.errors(mark)}")
            s.peer = e["trusted_device"]["device_id"]
            done.append(e)
            if s is self.a and on_a_completed:
                on_a_completed(e, read_at)
        return done

    def close(self):
        for s in self.sides:
            try:
                s.close()
            except Exception:  # noqa: BLE001 - the rest is still cleaned up
                pass
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)
