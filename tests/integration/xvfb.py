"""A private X server for tests. It is reached through its abstract socket only: a socket file in
/tmp/.X11-unix is shared by every network namespace, so a server that another test starts in a
namespace of its own on the same number would replace it. Its number is drawn at random, since
every server in a fresh namespace would otherwise pick the same first free one, and servers on one
number share the files named after it in /tmp."""
import os
import random
import subprocess


def start(screen="640x480x24"):
    """Starts Xvfb; returns the process and its display name (":N")."""
    for _ in range(5):
        number = random.randrange(1000, 31000)
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0", screen,
                                 "-nolisten", "tcp", "-nolisten", "unix"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # The number comes once the server is ready; an end of input first means it did not start
        # (its number was taken).
        shown = b""
        while not shown.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            shown += chunk
        os.close(read_end)
        if shown.endswith(b"\n"):
            return proc, ":" + shown.decode().strip()
        proc.kill()
        proc.wait()
    raise RuntimeError("Xvfb did not start on any of five display numbers")
