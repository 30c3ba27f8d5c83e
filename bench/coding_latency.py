#!/usr/bin/python3
# Latencies of a hosted session, measured with the fake tool under tmux and the Python client of
# the coding wire: a remote keystroke typed through the session, echoed by the tool and back as
# Output (round trip), and the wall time of `korvane hook` while the session is busy printing.
# Usage: bench/coding_latency.py <korvane>
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "cli", "tests", "integration"))
import coding_wire as cw
from harness import Harness


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    h = Harness(korvane=os.path.abspath(sys.argv[1]))
    try:
        h.start_tool("claude")
        _, sock = h.record()
        h.wait_log("ready")
        c = cw.Client(sock)
        for _ in range(3):
            c.read()
        c.send(cw.resume(1 << 60))
        snap, _ = c.read_until(lambda m: m.kind == cw.SNAPSHOT)
        lease = bytes(16)
        rtt = []
        for i in range(200):
            ch = bytes([ord("a") + i % 26])
            t0 = time.perf_counter()
            c.send(cw.input_message(lease, i + 1, cw.keys(ch)))
            c.read_until(lambda m: m.kind == cw.OUTPUT and ch in m.data)
            rtt.append((time.perf_counter() - t0) * 1000)
        print("keystroke->tool->Output round trip: p50 %.2f ms, p99 %.2f ms" % (pct(rtt, 50), pct(rtt, 99)))
        # Busy: the tool prints 50 MB while hooks run.
        h.keys("C-u")
        h.type_line("big50000000")
        time.sleep(0.2)
        walls = []
        for _ in range(20):
            t0 = time.perf_counter()
            h.korvane_run("hook", "claude", "Stop", env={"KORVANE_SESSION_SOCK": sock}, input=b"{}")
            walls.append((time.perf_counter() - t0) * 1000)
        print("korvane hook while busy: p50 %.1f ms, p99 %.1f ms" % (pct(walls, 50), pct(walls, 99)))
    finally:
        h.close()


if __name__ == "__main__":
    main()
