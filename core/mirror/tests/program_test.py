#!/usr/bin/env python3
"""korvane-mirror as a program: exit statuses and lines against a stand-in daemon on a Unix
socket, and a session with real H.264 video from ffmpeg. SDL runs on its offscreen-less dummy
video driver with the software renderer, so no display is needed.

usage: program_test.py KORVANE_MIRROR"""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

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
    pictures = [l for l in lines if l.startswith("korvane-mirror: picture ")]
    check("picture report", pictures == ["korvane-mirror: picture 1080x2400", "korvane-mirror: picture 2400x1080"],
          repr(pictures))
    check("reset then close", d.requests[-2:] == [(33, b"\x08"), (35, b"")], repr(d.requests[-3:]))


def main():
    no_argument()
    tickets()
    statuses()
    window_closed_with_video()
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
