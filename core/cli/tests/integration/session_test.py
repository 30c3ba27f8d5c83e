#!/usr/bin/python3
# korvane hosting the fake tools in a real terminal (tmux), followed and answered by an
# independent Python client of the coding wire.
import json
import shlex
import shutil
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coding_wire as cw
from harness import Harness, wait_for

LEASE = bytes(range(16))


def attach(sock):
    c = cw.Client(sock)
    msgs = [c.read() for _ in range(3)]
    return c, msgs


class SessionLife(unittest.TestCase):
    def setUp(self):
        self.h = Harness()

    def tearDown(self):
        self.h.close()

    def test_record_and_socket_live_while_running_and_gone_after(self):
        self.h.start_tool("claude", extra_env={"FAKE_STATUS": "3"})
        record, sock = self.h.record()
        self.assertEqual(record["tool"], "claude")
        self.assertEqual(record["tool_name"], "Claude Code")
        self.assertEqual(record["tool_version"], "2.1.0")
        self.assertEqual((record["cols"], record["rows"]), (100, 30))
        self.assertEqual(record["alerts"], "full")
        self.assertEqual(len(record["session"]), 32)
        self.assertEqual(record["session"][12], "4")
        listing = self.h.korvane_run("sessions").stdout.decode()
        self.assertEqual(listing, "%s  Claude Code  %s\n" % (record["session"][:8], os.path.basename(self.h.root)))
        st = os.stat(sock)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.h.sessions).st_mode & 0o777, 0o700)
        env = json.loads(self.h.wait_log("env ")[0][4:])
        self.assertEqual(env["KORVANE_WRAPPED"], "1")
        self.assertEqual(env["KORVANE_SESSION"], record["session"])
        self.assertEqual(env["KORVANE_SESSION_SOCK"], sock)
        self.h.wait_log("ready")
        self.h.type_line("hello")
        self.h.wait_log('line "hello"')
        self.h.type_line("quit")
        self.assertEqual(self.h.status(), 3)
        before, after = self.h.stty()
        self.assertEqual(before, after)
        self.assertEqual(self.h.session_files(), [])

    def test_sigterm_kills_the_tool_and_restores_the_terminal(self):
        self.h.start_tool("claude", extra_env={"FAKE_MODE": "hang"})
        self.h.record()
        pid = wait_for(self.h.pid, what="korvane pid")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.h.status(), 137)
        before, after = self.h.stty()
        self.assertEqual(before, after)
        self.assertEqual(self.h.session_files(), [])

    def test_a_tool_killed_by_a_signal_and_a_direct_run(self):
        self.h.start_tool("codex", extra_env={"FAKE_MODE": "kill"})
        self.assertEqual(self.h.status(), 137)
        self.h.close()
        # Nested: KORVANE_WRAPPED set (even empty) runs the tool directly, without a session.
        self.h = Harness()
        self.h.start_tool("claude", extra_env={"FAKE_MODE": "exit4", "KORVANE_WRAPPED": ""})
        self.assertEqual(self.h.status(), 4)
        self.assertEqual(self.h.session_files(), [])
        self.assertNotIn("--settings", self.h.wait_log("argv")[0])
        before, after = self.h.stty()
        self.assertEqual(before, after)

    def test_a_failed_pty_start_runs_the_tool_directly(self):
        # Nine descriptors leave room for the listener, the signal and wake descriptors and the
        # pty pair, not for the pipe that reports the child's start: the start fails after raw
        # mode was set and the threads run.
        self.h.start("sh -c 'ulimit -n 9; exec %s claude'" % shlex.quote(self.h.korvane), {"FAKE_MODE": "exit5"})
        self.assertEqual(self.h.status(), 5)
        self.assertEqual(self.h.wait_log("argv")[0], "argv []")
        self.assertEqual(self.h.session_files(), [])
        before, after = self.h.stty()
        self.assertEqual(before, after)

    def test_refused_extras_start_again_without_them(self):
        t0 = time.monotonic()
        self.h.start_tool("claude", extra_env={"FAKE_MODE": "refuse"})
        argvs = wait_for(lambda: len(self.h.log_lines()) >= 4 and [l for l in self.h.log_lines() if l.startswith("argv")],
                         what="two attempts")
        self.assertEqual(len(argvs), 2)
        self.assertIn("--settings", argvs[0])
        self.assertEqual(argvs[1], "argv []")
        self.assertLess(time.monotonic() - t0, 5)
        record, _ = self.h.record()
        self.assertEqual(record["alerts"], "limited")
        with open(os.path.join(self.h.root, "state", "korvane", "tool-facts.json")) as f:
            facts = json.load(f)
        entry = list(facts["entries"].values())[0]
        self.assertTrue(entry["args_refused"])
        self.assertIn("--settings", entry["flags"])
        self.assertEqual(entry["subcommands"], ["check", "doctor", "dr", "mcp"])
        self.h.type_line("quit")
        self.assertEqual(self.h.status(), 0)

    def test_passthrough_and_missing_tool(self):
        r = self.h.korvane_run("claude", "--version")
        self.assertEqual(r.stdout, b"2.1.0 (Claude Code)\n")
        os.unlink(os.path.join(self.h.bin, "codex"))
        r = self.h.korvane_run("codex")
        self.assertEqual(r.returncode, 127)
        self.assertEqual(r.stderr, b"korvane: codex: command not found\n")


    def test_a_folder_name_with_escapes_lists_with_question_marks(self):
        odd = os.path.join(self.h.root, "x\x1b[2Jy")
        os.mkdir(odd)
        self.h.start_tool("codex", cwd=odd)
        record, _ = self.h.record()
        self.assertEqual(record["folder"], "x\x1b[2Jy")
        listing = self.h.korvane_run("sessions").stdout.decode()
        self.assertEqual(listing, "%s  Codex  x?[2Jy\n" % record["session"][:8])
        self.h.wait_log("ready")
        self.h.type_line("quit")
        self.assertEqual(self.h.status(), 0)


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class ShellInit(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        # A korvane whose path holds a quote, backslashes and blanks, made to break out of the quotes
        # of either kind of shell: sourcing the functions must run nothing of it.
        self.odd = os.path.join(self.h.root, "it's \\odd\\';touch canary;#$(touch canary)")
        os.mkdir(self.odd)
        self.exe = os.path.join(self.odd, "korvane")
        shutil.copy(self.h.korvane, self.exe)
        self.h.korvane = self.exe

    def tearDown(self):
        self.h.close()

    def text(self, shell):
        return self.h.korvane_run("shell-init", shell).stdout.decode()

    def test_texts_parse_in_each_shell(self):
        self.assertEqual(self.h.korvane_run("shell-init").stdout.decode(), self.text("bash"))
        self.assertEqual(self.text("tcsh"), "")
        checks = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-execute"]}
        for shell, cmd in checks.items():
            path = os.path.join(self.h.root, "init." + shell)
            with open(path, "w") as f:
                f.write(self.text(shell))
            r = subprocess.run(cmd + [path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, shell + ": " + r.stderr)
        self.assertIn("'" + self.odd.replace("'", "'\\''") + "/korvane'", self.text("bash"))
        self.assertIn(fish_quote(self.exe), self.text("fish"))

    def interactive(self, shell_cmd, init, empty_wrapped=False):
        self.h.start(shell_cmd)
        time.sleep(0.5)
        if empty_wrapped:
            self.h.type_line("set -gx KORVANE_WRAPPED ''" if "fish" in shell_cmd else "export KORVANE_WRAPPED=")
        self.h.type_line(init)
        time.sleep(0.3)
        self.h.type_line("claude")
        self.h.wait_log("ready")
        env = json.loads(self.h.wait_log("env ")[0][4:])
        hosted = bool(self.h.session_files())
        self.h.type_line("quit")
        wait_for(lambda: not self.h.session_files(), what="session end")
        self.assertFalse(os.path.exists(os.path.join(self.h.root, "canary")))
        return env, hosted

    def test_interactive_shells_route_the_tool_through_korvane(self):
        cases = [
            ("bash --norc --noprofile -i", 'eval "$({exe} shell-init bash)"', False, True),
            # bash lets an empty value through to korvane, which then runs the tool directly.
            ("bash --norc --noprofile -i", 'eval "$({exe} shell-init bash)"', True, False),
            ("zsh -f -i", 'eval "$({exe} shell-init zsh)"', False, True),
            ("fish --no-config -i", "{exe} shell-init fish | source", False, True),
            ("fish --no-config -i", "{exe} shell-init fish | source", True, False),
        ]
        for shell_cmd, init, empty, want_hosted in cases:
            with self.subTest(shell=shell_cmd, empty_wrapped=empty):
                self.h.close()
                self.setUp()
                quote = fish_quote if shell_cmd.startswith("fish") else shlex.quote
                env, hosted = self.interactive(shell_cmd, init.format(exe=quote(self.exe)), empty)
                self.assertEqual(hosted, want_hosted)
                self.assertEqual(env["KORVANE_WRAPPED"], "1" if want_hosted else "")


class DesktopApp(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.dir = os.path.join(self.h.root, "inst")
        os.makedirs(os.path.join(self.dir, "app"))
        self.exe = os.path.join(self.dir, "korvane")
        shutil.copy(self.h.korvane, self.exe)

    def tearDown(self):
        self.h.close()

    def run_exe(self, *args):
        return subprocess.run([self.exe] + list(args), capture_output=True, timeout=10)

    def test_everything_else_starts_the_app_beside_the_command(self):
        r = self.run_exe()
        self.assertEqual((r.returncode, r.stderr), (127, b"korvane: the app is not installed beside this command\n"))
        app = os.path.join(self.dir, "app", "korvane_app")
        os.mkdir(app)
        self.assertEqual(self.run_exe("--page=files").returncode, 127)
        os.rmdir(app)
        with open(app, "w") as f:
            f.write("#!/bin/sh\necho \"args:$#:$*\"\nexit 7\n")
        os.chmod(app, 0o644)
        r = self.run_exe("--page=settings")
        self.assertEqual(r.returncode, 126)
        self.assertTrue(r.stderr.startswith(b"korvane: "), r.stderr)
        os.chmod(app, 0o755)
        self.assertEqual(self.run_exe().stdout, b"args:0:\n")
        r = self.run_exe("--page=settings")
        self.assertEqual((r.returncode, r.stdout), (7, b"args:1:--page=settings\n"))
        self.assertEqual(self.run_exe("Claude", "x").stdout, b"args:2:Claude x\n")


class DaemonClient(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.h.start_tool("claude")
        self.record, self.sock = self.h.record()
        self.h.wait_log("ready")

    def tearDown(self):
        self.h.close()

    def test_attach_order_resume_and_output_pieces(self):
        c, msgs = attach(self.sock)
        self.assertEqual([m.kind for m in msgs], [cw.META, cw.EVENT, cw.EVENT])
        self.assertEqual(msgs[0].json["session"], self.record["session"])
        self.assertEqual(list(msgs[0].json), ["version", "session", "tool", "tool_name", "tool_version", "folder",
                                              "started_at_ms", "cols", "rows", "alerts"])
        self.assertIn(msgs[1].json, ({"kind": "idle"}, {"kind": "working"}))
        self.assertEqual(msgs[2].json, {"kind": "held", "seqs": []})
        # No output before Resume.
        with self.assertRaises(TimeoutError):
            c.read(0.4)
        # Beyond the end: a Snapshot at the end offset.
        c.send(cw.resume(1 << 40))
        snap, _ = c.read_until(lambda m: m.kind == cw.SNAPSHOT)
        self.assertTrue(snap.data.startswith(b"\x1b[H\x1b[2J"))
        end = snap.offset
        self.h.type_line("big200000")
        self.h.wait_log('line "big200000"')
        time.sleep(0.5)
        got = []
        while True:
            try:
                m = c.read(0.5)
            except TimeoutError:
                break
            if m.kind == cw.OUTPUT:
                got.append(m)
        total = b"".join(m.data for m in got)
        self.assertIn(b"x" * 1000, total)
        self.assertEqual(got[0].offset, end)
        for a, b in zip(got, got[1:]):
            self.assertEqual(b.offset, a.offset + len(a.data))
        new_end = got[-1].offset + len(got[-1].data)
        # Ask again for exactly 200,000 bytes: three pieces of 65,536 and one of 3,392.
        c.send(cw.resume(new_end - 200000))
        pieces = [c.read_until(lambda m: m.kind == cw.OUTPUT)[0] for _ in range(4)]
        self.assertEqual([len(p.data) for p in pieces], [65536, 65536, 65536, 3392])
        self.assertEqual([p.offset for p in pieces], [new_end - 200000 + i * 65536 for i in range(4)])
        self.assertEqual(b"".join(p.data for p in pieces), total[-200000:])
        self.h.type_line("quit")
        m, _ = c.read_until(lambda m: m.kind == cw.EXIT)
        self.assertEqual(m.data, 0)
        self.assertIsNone(c.read(3))

    def test_snapshot_shows_the_screen(self):
        import pyte
        self.h.type_line("\x1b[1;31mred\x1b[0m and \x1b[4munder\x1b[0m")
        self.h.wait_log("line")
        c, _ = attach(self.sock)
        c.send(cw.resume(0))
        everything = b""
        while True:
            try:
                m = c.read(0.5)
            except TimeoutError:
                break
            if m.kind == cw.OUTPUT:
                everything += m.data
        c.send(cw.resume(1 << 50))
        snap, _ = c.read_until(lambda m: m.kind == cw.SNAPSHOT)
        self.assertEqual(snap.offset, len(everything))

        def screen_of(data):
            s = pyte.Screen(100, 30)
            st = pyte.ByteStream(s)
            st.feed(data)
            return s
        a, b = screen_of(everything), screen_of(snap.data)
        self.assertEqual(a.display, b.display)
        self.assertEqual((a.cursor.x, a.cursor.y), (b.cursor.x, b.cursor.y))
        for y in range(30):
            for x in range(100):
                ca, cb = a.buffer[y][x], b.buffer[y][x]
                self.assertEqual((ca.data, ca.fg, ca.bg, ca.bold, ca.underscore, ca.reverse),
                                 (cb.data, cb.fg, cb.bg, cb.bold, cb.underscore, cb.reverse), (x, y))
        self.assertIn(b"\x1b[?2004h", snap.data)
        # The user's terminal shows the same text.
        self.assertIn("you said:", self.h.screen())

    def test_output_dropped_from_the_ring_is_answered_with_the_screen(self):
        import pyte
        self.h.type_line("big5000000")
        self.h.wait_log('line "big5000000"')
        # Wait for the tool's next prompt too, so no output is still on its way while the
        # snapshot and the terminal are compared.
        wait_for(lambda: "you said: big5000000\n>" in self.h.screen(), timeout=20, what="the big output and the prompt")
        c, _ = attach(self.sock)
        c.send(cw.resume(0))
        snap, _ = c.read_until(lambda m: m.kind == cw.SNAPSHOT)
        self.assertGreater(snap.offset, 5000000)
        screen = pyte.Screen(100, 30)
        pyte.ByteStream(screen).feed(snap.data)
        terminal = self.h.screen().split("\n")[:30]
        self.assertEqual([l.rstrip() for l in screen.display], [l.rstrip() for l in terminal + [""] * (30 - len(terminal))])
        # Output then continues from the snapshot's offset.
        self.h.type_line("after")
        m, _ = c.read_until(lambda m: m.kind == cw.OUTPUT)
        self.assertEqual(m.offset, snap.offset)

    def test_every_ack_outcome_and_a_held_prompt(self):
        c, _ = attach(self.sock)
        # Nobody typed: a prompt goes in at once as a bracketed paste.
        c.send(cw.input_message(LEASE, 1, cw.prompt("first prompt\r\n")))
        m, _ = c.read_until(lambda m: m.kind == cw.ACK)
        self.assertEqual(m.json, {"lease": list(LEASE), "seq": 1, "outcome": "written"})
        self.h.wait_log('line "first prompt"')
        c.send(cw.input_message(LEASE, 1, cw.keys(b"x")))
        self.assertEqual(c.read_until(lambda m: m.kind == cw.ACK)[0].json["outcome"], "duplicate")
        c.send(cw.input_message(LEASE, 2, cw.prompt(" \x01 ")))
        self.assertEqual(c.read_until(lambda m: m.kind == cw.ACK)[0].json["outcome"], "refused")
        c.send(cw.input_message(LEASE, 3, cw.keys(b"k")))
        self.assertEqual(c.read_until(lambda m: m.kind == cw.ACK)[0].json["outcome"], "written")
        self.h.keys("BSpace")
        # The local user starts a line: a remote prompt is held.
        self.h.tmux("send-keys", "-t", "main", "-l", "ab")
        time.sleep(0.3)
        c.send(cw.input_message(LEASE, 4, cw.prompt("held one")))
        ack, _ = c.read_until(lambda m: m.kind == cw.ACK)
        self.assertEqual(ack.json["outcome"], "held")
        held, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "held")
        self.assertEqual(held.json["seqs"], [4])
        c.send(cw.input_message(LEASE, 5, cw.prompt("held two")))
        c.read_until(lambda m: m.kind == cw.ACK)
        c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "held")
        c.send(cw.input_message(LEASE, 6, cw.cancel(5)))
        self.assertEqual(c.read_until(lambda m: m.kind == cw.ACK)[0].json["outcome"], "cancelled")
        self.assertEqual(c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "held")[0].json["seqs"], [4])
        self.h.keys("Enter")
        entered = time.monotonic()
        self.h.wait_log('line "ab"')
        released, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "held", timeout=5)
        self.assertEqual(released.json["seqs"], [])
        self.assertGreaterEqual(time.monotonic() - entered, 1.9)
        self.h.wait_log('line "held one"')
        self.assertFalse([l for l in self.h.log_lines() if "held two" in l])

    def test_hooks_become_events(self):
        c, _ = attach(self.sock)
        self.h.type_line("hello")
        w, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "working", timeout=5)
        d, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "done", timeout=5)
        self.assertEqual(d.json, {"kind": "done", "text": "answered hello"})
        self.h.type_line("notify")
        n, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "needs_you", timeout=5)
        self.assertEqual(n.json["text"], "Claude needs your permission")
        self.h.type_line("bell")
        wanted = [{"kind": "needs_you", "text": ""}, {"kind": "done", "text": "answered bell"}]
        while wanted:
            m, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json in wanted, timeout=5)
            wanted.remove(m.json)
        # The relay on its own: a Stop whose payload is not JSON.
        t0 = time.monotonic()
        r = self.h.korvane_run("hook", "claude", "Stop", env={"KORVANE_SESSION_SOCK": self.sock}, input=b"not json")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertLess(time.monotonic() - t0, 1.0)
        d, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "done", timeout=5)
        self.assertEqual(d.json["text"], "")

    def test_a_second_daemon_replaces_the_first(self):
        first, _ = attach(self.sock)
        second, msgs = attach(self.sock)
        self.assertEqual([m.kind for m in msgs], [cw.META, cw.EVENT, cw.EVENT])
        # The first one's queue closes: it reads to the end of the stream.
        while True:
            m = first.read(3)
            if m is None:
                break
        first.send(cw.input_message(LEASE, 9, cw.keys(b"z")))
        second.send(cw.input_message(LEASE, 10, cw.keys(b"y")))
        ack, _ = second.read_until(lambda m: m.kind == cw.ACK)
        self.assertEqual(ack.json["seq"], 10)

    def test_a_resized_terminal_resizes_the_record_and_is_sent(self):
        c, _ = attach(self.sock)
        self.h.tmux("resize-window", "-t", "main", "-x", "120", "-y", "40")
        m, _ = c.read_until(lambda m: m.kind == cw.META and m.json["cols"] == 120, timeout=5)
        self.assertEqual(m.json["rows"], 40)
        with open(self.sock[:-5] + ".json") as f:
            record = json.load(f)
        self.assertEqual((record["cols"], record["rows"]), (120, 40))
        self.h.type_line("size")
        self.h.wait_log('line "size"')

    def test_a_silent_peer_is_closed_after_two_seconds(self):
        t0 = time.monotonic()
        r = subprocess.run(["socat", "-u", "UNIX-CONNECT:" + self.sock, "-"], capture_output=True, timeout=10)
        self.assertEqual(r.stdout, b"")
        self.assertGreater(time.monotonic() - t0, 1.8)
        self.assertLess(time.monotonic() - t0, 4)

    def test_greeting_limits_and_bad_frames(self):
        for send in (b"", cw.hello("hook"), cw.frame(11, b""), cw.frame(cw.INPUT, b"{}"), b"\0\0\0\0\x01"):
            c = cw.Client(self.sock, role=None)
            if send:
                c.send(send)
            t0 = time.monotonic()
            self.assertIsNone(c.read(4))
            took = time.monotonic() - t0
            if send in (b"", cw.hello("hook")):
                self.assertGreater(took, 1.5)
            else:
                self.assertLess(took, 1.0)
        late = cw.Client(self.sock, role=None)
        time.sleep(2.5)
        try:
            late.send(cw.hello("daemon"))
            self.assertIsNone(late.read(3))
        except (BrokenPipeError, ConnectionResetError):
            pass
        # A version other than 1 is taken.
        c = cw.Client(self.sock, role=None)
        c.send(cw.hello("daemon", 7))
        self.assertEqual(c.read().kind, cw.META)

    def test_foreign_users_are_refused(self):
        # Let another user reach the socket for this test only.
        os.chmod(self.h.root, 0o711)
        os.chmod(self.h.run_dir, 0o711)
        os.chmod(os.path.dirname(self.h.sessions), 0o711)
        os.chmod(self.h.sessions, 0o711)
        os.chmod(self.sock, 0o666)
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coding_wire.py")
        code = ("import sys; sys.path.insert(0, %r); import coding_wire as cw\n"
                "try:\n c = cw.Client(%r); print('closed' if c.read(3) is None else 'answered')\n"
                "except (BrokenPipeError, ConnectionResetError):\n print('closed')") % (os.path.dirname(client), self.sock)
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", code],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.stdout.strip(), "closed", r.stderr)
        # A foreign listener never gets the hook payload.
        foreign_dir = os.path.join(self.h.root, "foreign")
        os.mkdir(foreign_dir)
        os.chown(foreign_dir, 65534, 65534)
        lst = os.path.join(foreign_dir, "foreign.sock")
        server = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
             "import socket,os,sys; s=socket.socket(socket.AF_UNIX); s.bind(%r); os.chmod(%r,0o666); s.listen(); "
             "print('ready', flush=True); c,_=s.accept(); c.settimeout(2)\n"
             "try:\n data=c.recv(100)\nexcept Exception:\n data=b''\nprint(len(data), flush=True)" % (lst, lst)],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        r = self.h.korvane_run("hook", "claude", "Stop", env={"KORVANE_SESSION_SOCK": lst}, input=b'{"secret":1}')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(server.stdout.readline().strip(), "0")
        server.wait(5)

    def test_the_tools_own_tree_cannot_act_as_the_daemon(self):
        self.h.close()
        self.h = Harness()
        self.h.start_tool("claude", extra_env={"FAKE_MODE": "daemon-greeting"})
        line = self.h.wait_log("daemon-greeting got")[0]
        self.assertEqual(line, "daemon-greeting got 0 bytes")

    def test_a_descendant_that_leaves_the_tools_tree_cannot_act_as_the_daemon(self):
        self.h.close()
        self.h = Harness()
        self.h.start_tool("claude", extra_env={"FAKE_MODE": "daemon-escape"})
        # Its parent ended: it is reparented to korvane, which stays above the tool's whole tree.
        self.assertEqual(self.h.wait_log("escapee")[0], "escapee reparented to the host")
        self.assertEqual(self.h.wait_log("escape got", timeout=8)[0], "escape got 0 bytes")
        self.h.type_line("hello")
        self.h.wait_log('line "hello"')
        self.assertEqual([l for l in self.h.log_lines() if "INJECTED" in l], [])


# Run as the user nobody, in a mount namespace whose /proc hides other users' processes
# (hidepid=2), as on hardened desktops. The daemon's ancestors there include root's processes
# (an ssh login, a display manager), which the host cannot read.
HIDDEN_PROC = ("unshare --mount -- sh -c 'mount -t proc -o hidepid=2 proc /proc && "
               "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\"'")


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount /proc and change user")
class HiddenProcesses(unittest.TestCase):
    def start(self, mode=None, extra_env=None):
        self.h = Harness()
        for folder, _, files in os.walk(self.h.root):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.lchown(name, 65534, 65534)
        env = dict(extra_env or {}, FAKE_MODE=mode) if mode else None
        self.h.start_tool("claude", extra_env=env, wrapper=HIDDEN_PROC)

    def tearDown(self):
        self.h.close()

    def test_a_daemon_below_a_hidden_root_process_is_served(self):
        # Also while the tool's tree keeps starting and ending processes and threads: a reading of
        # the tree that changed under it is made again, and one soon finds it settled.
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coding_wire.py")
        for mode, connections in ((None, 1), ("busy", 10)):
            with self.subTest(mode=mode):
                self.start(mode)
                try:
                    _, sock = self.h.record()
                    self.h.wait_log("ready")
                    # A client of the user whose parent (this test, running as root) /proc hides
                    # from the host.
                    code = ("import sys; sys.path.insert(0, %r); import coding_wire as cw\n"
                            "try:\n c = cw.Client(%r); m = c.read(3); print('closed' if m is None else m.kind)\n"
                            "except (BrokenPipeError, ConnectionResetError):\n print('closed')") % (os.path.dirname(client), sock)
                    for _ in range(connections):
                        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", code],
                                           capture_output=True, text=True, timeout=10)
                        self.assertEqual(r.stdout.strip(), str(cw.META), r.stderr)
                finally:
                    self.h.close()

    def test_a_descendant_that_leaves_the_tools_tree_is_still_refused(self):
        self.start("daemon-escape")
        self.assertEqual(self.h.wait_log("escapee")[0], "escapee reparented to the host")
        self.assertEqual(self.h.wait_log("escape got", timeout=8)[0], "escape got 0 bytes")

    def test_the_tools_own_tree_is_still_refused(self):
        self.start("daemon-greeting")
        self.assertEqual(self.h.wait_log("daemon-greeting got")[0], "daemon-greeting got 0 bytes")

    def test_a_client_below_a_hidden_process_of_the_tools_tree_is_refused(self):
        # The host cannot read the non-dumpable child's list of children, so it cannot tell that
        # the client lies below it: that is not a client it may serve.
        self.start("daemon-hidden")
        self.assertEqual(self.h.wait_log("hidden-greeting got", timeout=8)[0], "hidden-greeting got 0 bytes")
        self.assertEqual(self.h.wait_log("hidden-greeting parent")[0], "hidden-greeting parent hidden")

    def test_a_client_whose_hidden_parent_ends_while_the_host_reads_the_tree_is_refused(self):
        # The hidden parent ends once its client has connected and is reaped at once, while the
        # host reads the tree: the client is handed to the host after the host read its own
        # children. The parent is gone when the host comes to it, or (the slow process read first
        # being the host's own child) was never listed; or a second hidden process that stays is
        # handed up in its place. Every round is refused.
        for slow, middle in (("sibling", ""), ("orphan", ""), ("sibling", "hidden")):
            with self.subTest(slow=slow, middle=middle):
                self.start("daemon-hidden-ends", {"FAKE_SLOW": slow, "FAKE_MIDDLE": middle})
                try:
                    line = self.h.wait_log("hidden-ends got", timeout=60)[0]
                    self.assertEqual(json.loads(line[len("hidden-ends got "):]), ["hidden 0"] * 30)
                finally:
                    self.h.close()


class AlertRules(unittest.TestCase):
    def setUp(self):
        self.h = Harness()

    def tearDown(self):
        self.h.close()

    def test_limited_alerts_report_activity_and_quiet(self):
        os.makedirs(os.path.join(self.h.root, "config", "korvane"))
        with open(os.path.join(self.h.root, "config", "korvane", "coding-sessions.json"), "w") as f:
            f.write('{"tools":{"claude":{"extras":false}}}')
        self.h.start_tool("claude")
        record, sock = self.h.record()
        self.assertEqual(record["alerts"], "limited")
        self.h.wait_log("ready")
        self.assertEqual(self.h.wait_log("argv")[0], "argv []")
        c, msgs = attach(sock)
        # The tool's first output counts as activity: the state is working, or (when the session
        # has not read that output yet) idle with working following at once.
        self.assertIn(msgs[1].json, ({"kind": "working"}, {"kind": "idle"}))
        if msgs[1].json["kind"] == "idle":
            c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "working", timeout=3)
        c.read_until(lambda m: m.kind == cw.EVENT and m.json == {"kind": "done", "text": ""}, timeout=8)
        self.h.type_line("hello")
        c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "working", timeout=3)
        t0 = time.monotonic()
        d, _ = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "done", timeout=8)
        self.assertEqual(d.json["text"], "")
        self.assertGreater(time.monotonic() - t0, 4.0)

    def test_codex_notifications_are_taken_out_and_reported(self):
        self.h.start_tool("codex")
        record, sock = self.h.record()
        self.assertEqual(record["alerts"], "full")
        self.assertIn("tui.notification_method=\\\"osc9\\\"", self.h.wait_log("argv")[0])
        self.h.wait_log("ready")
        c, _ = attach(sock)
        c.send(cw.resume(0))
        self.h.type_line("osc")
        n, seen = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "needs_you", timeout=5)
        self.assertEqual(n.json["text"], "Approval requested: run tests")
        self.h.type_line("osc777")
        d, more = c.read_until(lambda m: m.kind == cw.EVENT and m.json["kind"] == "done", timeout=5)
        self.assertEqual(d.json["text"], "Body text")
        output = b"".join(m.data for m in seen + more if m.kind == cw.OUTPUT)
        self.assertIn(b"you said: osc", output)
        self.assertNotIn(b"\x1b]9;", output)
        self.assertNotIn(b"\x1b]777;", output)


class HooksSilent(unittest.TestCase):
    def test_hooks_that_stay_silent_turn_the_alerts_limited_until_one_arrives(self):
        h = Harness()
        try:
            h.start_tool("claude", extra_env={"FAKE_MODE": "silent-hooks"})
            record, sock = h.record()
            self.assertEqual(record["alerts"], "full")
            h.wait_log("ready")
            c, _ = attach(sock)
            h.type_line("hello")
            submitted = time.monotonic()
            m, _ = c.read_until(lambda m: m.kind == cw.META and m.json["alerts"] == "limited", timeout=40)
            self.assertGreaterEqual(time.monotonic() - submitted, 29.5)
            facts_path = os.path.join(h.root, "state", "korvane", "tool-facts.json")
            with open(facts_path) as f:
                self.assertTrue(list(json.load(f)["entries"].values())[0]["hooks_silent"])
            h.korvane_run("hook", "claude", "Stop", env={"KORVANE_SESSION_SOCK": sock}, input=b"{}")
            m, _ = c.read_until(lambda m: m.kind == cw.META and m.json["alerts"] == "full", timeout=5)
            with open(facts_path) as f:
                self.assertFalse(list(json.load(f)["entries"].values())[0]["hooks_silent"])
        finally:
            h.close()


class DenseScreen(unittest.TestCase):
    def test_a_dense_400_by_120_screen_fits_one_snapshot(self):
        h = Harness(cols=400, rows=120)
        try:
            h.start_tool("claude", extra_env={"FAKE_MODE": "dense"})
            _, sock = h.record()
            wait_for(lambda: "Y" in h.screen(), what="dense screen")
            time.sleep(1)
            c, _ = attach(sock)
            c.send(cw.resume(1 << 50))
            snap, _ = c.read_until(lambda m: m.kind == cw.SNAPSHOT, timeout=10)
            self.assertLessEqual(len(snap.data), 262136)
            self.assertIn(b"\x1b[?2004l", snap.data)
            # The connection stays: a Resume at the end sends nothing, input is answered.
            c.send(cw.input_message(LEASE, 1, cw.keys(b"q")))
            self.assertEqual(c.read_until(lambda m: m.kind == cw.ACK)[0].json["outcome"], "written")
        finally:
            h.close()


if __name__ == "__main__":
    unittest.main()
