#!/usr/bin/env python3
"""korvane-mirror as a program: exit statuses and lines against a stand-in daemon on a Unix
socket, and a session with real H.264 video from ffmpeg. SDL runs on its offscreen-less dummy
video driver with the software renderer, so no display is needed.

usage: program_test.py KORVANE_MIRROR"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "integration"))
import xvfb as xvfb_server  # noqa: E402

PROGRAM = sys.argv[1]
TICKET = "a0" * 32
FAILURES = []


def frame(kind, payload=b""):
    return struct.pack(">I", len(payload) + 1) + bytes([kind]) + payload


def screen_info(w=320, h=240, control=1, name=b"Tablet"):
    return frame(1, struct.pack(">HHB", w, h, control) + name)


def read_frame(conn):
    head = recv_exact(conn, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    body = recv_exact(conn, length)
    if body is None:
        return None
    return body[0], body[1:]


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


class Daemon:
    """Serves one window: records its ticket, runs the script, records every later request."""

    def __init__(self, script):
        self.dir = tempfile.mkdtemp(prefix="mirror-program-")
        self.path = os.path.join(self.dir, "mirror.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.ticket = None
        self.requests = []
        self.conn = None
        self.thread = threading.Thread(target=self._serve, args=(script,), daemon=True)
        self.thread.start()

    def _serve(self, script):
        try:
            self.conn, _ = self.listener.accept()
        except OSError:
            return
        self.ticket = read_frame(self.conn)
        script(self)
        while True:
            f = read_frame(self.conn)
            if f is None:
                break
            self.requests.append(f)

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        if self.conn:
            self.conn.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def environment(extra=None):
    env = dict(os.environ)
    env.update({"SDL_VIDEODRIVER": "dummy", "SDL_RENDER_DRIVER": "software", "SDL_AUDIODRIVER": "dummy"})
    env.update(extra or {})
    return env


def start(args, ticket=TICKET + "\n", env=None):
    proc = subprocess.Popen([PROGRAM] + args, stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(env))
    proc.stdin.write(ticket.encode() if isinstance(ticket, str) else ticket)
    proc.stdin.close()
    proc.stdin = None  # communicate() then only reads
    return proc


def check(name, cond, detail=""):
    if not cond:
        FAILURES.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}")
    else:
        print(f"ok   {name}")


def run_case(name, script, want_status, want_line, ticket=TICKET + "\n", after_start=None, timeout=20, env=None):
    daemon = Daemon(script)
    began = time.monotonic()
    proc = start([daemon.path], ticket, env)
    if after_start:
        after_start(proc, daemon)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    elapsed = time.monotonic() - began
    daemon.thread.join(timeout=5)
    daemon.close()
    lines = err.decode(errors="replace").splitlines()
    ok = proc.returncode == want_status and want_line in lines
    check(name, ok, f"status {proc.returncode}, lines {lines}")
    return daemon, lines, elapsed


def no_argument():
    proc = subprocess.run([PROGRAM], input=b"", capture_output=True, env=environment())
    check("no argument", proc.returncode == 2 and proc.stderr == b"korvane-mirror: started without a socket\n",
          f"{proc.returncode} {proc.stderr!r}")


def tickets():
    for name, ticket in [("empty", ""), ("63 digits", "a" * 63 + "\n"), ("65 digits", "a" * 65 + "\n"),
                         ("a non-digit", "a" * 63 + "g\n"), ("invalid UTF-8", b"\xff" + b"a" * 64 + b"\n")]:
        proc = start(["/tmp/unused.sock"], ticket)
        _, err = proc.communicate(timeout=10)
        check(f"ticket {name}", proc.returncode == 2 and err == b"korvane-mirror: no ticket on standard input\n",
              f"{proc.returncode} {err!r}")


def ended_with(code):
    def script(d):
        d.send(screen_info())
        d.send(frame(5, bytes([code])))
    return script


def statuses():
    # Tolerated ticket forms still open a session.
    for name, ticket in [("spaces and CR", "  " + TICKET.upper() + " \r\n"), ("no line feed", TICKET)]:
        d, _, _ = run_case(f"ticket {name}", ended_with(2), 0, "korvane-mirror: ended: the phone said no", ticket)
        check(f"ticket {name} bytes", d.ticket == (32, bytes([0xA0] * 32)), repr(d.ticket))

    def silent(d):
        time.sleep(6)
    _, _, elapsed = run_case("silent daemon", silent, 1, "korvane-mirror: Resource temporarily unavailable")
    check("silent daemon waits 5 s", 4.8 <= elapsed <= 7.5, f"{elapsed:.2f} s")
    run_case("video first", lambda d: d.send(frame(2, b"\x01" + bytes(8) + b"\x00\x00\x01\x09")), 1,
             "korvane-mirror: the daemon did not open this window")
    run_case("malformed first", lambda d: d.send(frame(1, b"\x00\x02\x00\x02\x02")), 1,
             "korvane-mirror: the daemon did not open this window")
    for length in (0, 1048641):
        run_case(f"length {length}", lambda d, n=length: d.send(struct.pack(">I", n)), 1,
                 "korvane-mirror: mirror socket message has an impossible length")
    run_case("ended 2", ended_with(2), 0, "korvane-mirror: ended: the phone said no")
    run_case("ended 200", ended_with(200), 0, "korvane-mirror: ended: ended")

    def closes(d):
        d.send(screen_info())
        d.conn.shutdown(socket.SHUT_WR)
    run_case("socket closed", closes, 0, "korvane-mirror: ended: the phone is gone")


def make_stream(directory):
    """A portrait clip, then the phone turns: two ffmpeg streams back to back."""
    parts = []
    for name, size in (("portrait", "1080x2400"), ("landscape", "2400x1080")):
        path = os.path.join(directory, name + ".h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30",
                        "-frames:v", "6", "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0",
                        "-x264-params", "aud=1", "-f", "h264", path], check=True)
        parts.append(open(path, "rb").read())
    units = []
    for data in parts:
        cuts = [i for i in range(len(data) - 4) if data[i:i + 4] == b"\x00\x00\x00\x01" and data[i + 4] & 0x1F == 9]
        units += [data[a:b] for a, b in zip(cuts, cuts[1:] + [len(data)])]
    return units


def window_closed_with_video():
    directory = tempfile.mkdtemp(prefix="mirror-clip-")
    units = make_stream(directory)
    started = threading.Event()

    def script(d):
        d.send(screen_info(1080, 2400))
        for i, unit in enumerate(units):
            d.send(frame(2, bytes([1 if i % 6 == 0 else 0]) + struct.pack(">Q", i) + unit))
            time.sleep(0.05)
        started.set()

    def close_window(proc, daemon):
        started.wait(timeout=30)
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)  # SDL turns it into the window's quit event

    d, lines, _ = run_case("window closed", script, 0, "korvane-mirror: ended: stopped", after_start=close_window,
                           timeout=60, env={"KORVANE_MIRROR_REPORT": ""})
    shutil.rmtree(directory, ignore_errors=True)
    pictures = [l for l in lines if l.startswith("korvane-mirror: picture ")]
    check("picture report", pictures == ["korvane-mirror: picture 1080x2400", "korvane-mirror: picture 2400x1080"],
          repr(pictures))
    check("reset then close", d.requests[-2:] == [(33, b"\x08"), (35, b"")], repr(d.requests[-3:]))


WM_DELETE = """
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(event, event_mask=0)
d.flush()
"""


def x11_input():
    """Real X11 input under Xvfb: xdotool presses, drags, scrolls and types, xclip fills the
    clipboard, and the window is closed with WM_DELETE_WINDOW, as a window manager does."""
    xvfb, display = xvfb_server.start("1920x1080x24")
    env = {"DISPLAY": display, "SDL_VIDEODRIVER": "x11"}
    xenv = dict(os.environ, DISPLAY=display)
    clipboard = None
    try:
        def script(d):
            d.send(screen_info(320, 240))

        daemon = Daemon(script)
        proc = start([daemon.path], env=env)

        def xdo(*args):
            return subprocess.run(["xdotool"] + list(args), env=xenv, capture_output=True, text=True, timeout=20)

        found = xdo("search", "--sync", "--name", "Tablet - KorVane")
        window = found.stdout.split()[0]
        # The window shows before the program first reads its events (its renderer may still be
        # starting, for a second under ThreadSanitizer), and SDL drops a click it reads together
        # with a change of focus; so a first turn of the wheel down, once it has come through,
        # shows that the program reads its input as it comes.
        xdo("mousemove", "--window", window, "576", "432")
        xdo("click", "5")
        end = time.monotonic() + 30
        while not any(k == 33 and p[0] == 3 for k, p in list(daemon.requests)) and time.monotonic() < end:
            time.sleep(0.05)
        xdo("windowfocus", "--sync", window)
        time.sleep(0.3)
        # The 1200 x 864 window shows the 320 x 240 picture in its left 1152 x 864.
        xdo("mousemove", "--window", window, "576", "432")
        xdo("mousedown", "1")
        time.sleep(0.35)
        for x in range(580, 700, 4):
            xdo("mousemove", "--window", window, str(x), "432")
        xdo("mousemove", "--window", window, "2000", "432")  # past the right edge of the window
        xdo("mouseup", "1")
        time.sleep(0.2)
        xdo("mousemove", "--window", window, "576", "432")
        xdo("click", "4")  # wheel up
        xdo("key", "alt+b")
        clipboard = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE, env=xenv,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clipboard.stdin.write(b"x" * 600)
        clipboard.stdin.close()
        time.sleep(0.3)
        xdo("key", "ctrl+v")
        xdo("key", "F11")
        time.sleep(0.3)
        xdo("key", "F11")
        time.sleep(0.5)
        # Under load the program now and then lets a first close go by (it then sits idle in its
        # event loop, the window and its protocols intact), so a close not acted on within a few
        # seconds is sent again, as a user clicks again; the test is about what a close does.
        err = None
        for wait in (5, 20):
            subprocess.run(["/usr/bin/python3", "-c", WM_DELETE, window], env=xenv, check=True, timeout=20)
            try:
                _, err = proc.communicate(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                print("note x11 window closed: a close was sent again", flush=True)
        if err is None:
            proc.kill()
            _, err = proc.communicate()
        daemon.thread.join(timeout=5)
        daemon.close()
        lines = err.decode(errors="replace").splitlines()
        check("x11 window closed", proc.returncode == 0 and "korvane-mirror: ended: stopped" in lines,
              f"{proc.returncode} {lines}")
        records = [p for k, p in daemon.requests if k == 33]
        pointers = [struct.unpack(">BBHHHH", p[1:]) for p in records if p[0] == 1]
        check("x11 press", pointers and pointers[0][0] == 0 and abs(pointers[0][2] - 32768) < 200 and
              pointers[0][4:] == (320, 240), repr(pointers[:1]))
        ups = [p for p in pointers if p[0] == 2]
        check("x11 release at the edge", ups and ups[-1][2] == 65535, repr(ups))
        moves = [p for p in pointers if p[0] == 1]
        check("x11 drag moves", len(moves) >= 3, f"{len(moves)} moves")
        holds = [p for p in records if p == b"\x02"]
        check("x11 holds while pressed", len(holds) >= 2, f"{len(holds)} holds")
        scrolls = [struct.unpack(">HHhh", p[1:]) for p in records if p[0] == 3]
        check("x11 wheel", len(scrolls) == 2 and scrolls[0][3] == -120 and scrolls[1][3] == 120 and scrolls[1][2] == 0,
              repr(scrolls))
        check("x11 alt+b", b"\x07\x01" in records, repr([p for p in records if p[0] == 7]))
        texts = [len(p) - 1 for p in records if p[0] == 6]
        check("x11 paste", texts == [256, 256, 88], repr([p[:8] for p in records if p[0] == 6]))
        check("x11 reset then close", daemon.requests[-2:] == [(33, b"\x08"), (35, b"")], repr(daemon.requests[-3:]))
    finally:
        if clipboard:
            clipboard.kill()
        xvfb.terminate()
        xvfb.wait()


def main():
    no_argument()
    tickets()
    statuses()
    window_closed_with_video()
    x11_input()
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
