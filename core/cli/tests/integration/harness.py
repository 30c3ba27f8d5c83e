# Runs `korvane` in a real terminal (a tmux pane) with fake coding tools on PATH, in private
# runtime, state and configuration folders.
import glob
import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TOOL = os.path.join(HERE, "..", "fixtures", "fake_tool.py")
KORVANE = os.environ.get("KORVANE_BIN", "")


def wait_for(pred, timeout=5.0, step=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class Harness:
    def __init__(self, cols=100, rows=30, korvane=None):
        self.root = tempfile.mkdtemp(prefix="korvane-cli-")
        self.run_dir = os.path.join(self.root, "run")
        os.makedirs(self.run_dir, mode=0o700)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for name in ("claude", "codex"):
            os.symlink(os.path.abspath(FAKE_TOOL), os.path.join(self.bin, name))
        self.korvane = korvane or KORVANE
        self.log = os.path.join(self.root, "tool.log")
        self.socket_name = "kt%d" % os.getpid() + os.path.basename(self.root)
        self.cols, self.rows = cols, rows
        self.env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": os.path.join(self.root, "home"),
            "XDG_RUNTIME_DIR": self.run_dir,
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "FAKE_LOG": self.log,
            "TERM": "xterm-256color",
        }

    @property
    def sessions(self):
        return os.path.join(self.run_dir, "korvane", "sessions")

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket_name, "-f", "/dev/null"] + list(args),
                              check=check, capture_output=True, text=True)

    def start(self, command, extra_env=None, cwd=None, wrapper=""):
        """`wrapper`, when given, is a command that runs the rest of the line (env, then `command`)."""
        env = dict(self.env)
        env.update(extra_env or {})
        assigns = " ".join("%s=%s" % (k, shlex_quote(v)) for k, v in env.items())
        status = os.path.join(self.root, "status")
        script = ("stty -g > {r}/stty.before; {w} env -i {a} {cmd}; echo $? > {s}.tmp; mv {s}.tmp {s}; "
                  "stty -g > {r}/stty.tmp; mv {r}/stty.tmp {r}/stty.after; sleep 600").format(
                      r=self.root, w=wrapper, a=assigns, cmd=command, s=status)
        self.tmux("new-session", "-d", "-s", "main", "-c", cwd or self.root, "-x", str(self.cols), "-y", str(self.rows), "sh", "-c", script)

    def start_tool(self, tool="claude", args="", extra_env=None, cwd=None, wrapper=""):
        self.start("%s %s %s" % (shlex_quote(self.korvane), tool, args), extra_env, cwd, wrapper)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def type_line(self, text):
        self.tmux("send-keys", "-t", "main", "-l", text)
        self.tmux("send-keys", "-t", "main", "Enter")

    def screen(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "main"] + (["-e"] if escapes else [])
        return self.tmux(*args).stdout

    def status(self, timeout=10):
        path = os.path.join(self.root, "status")
        wait_for(lambda: os.path.exists(path), timeout, what="the command to end")
        with open(path) as f:
            return int(f.read().strip())

    def stty(self):
        with open(os.path.join(self.root, "stty.before")) as f:
            before = f.read()
        wait_for(lambda: os.path.exists(os.path.join(self.root, "stty.after")), what="stty after")
        with open(os.path.join(self.root, "stty.after")) as f:
            return before, f.read()

    def record(self, timeout=5):
        def find():
            found = glob.glob(os.path.join(self.sessions, "*.json"))
            return found[0] if found else None
        path = wait_for(find, timeout, what="the session record")
        with open(path) as f:
            return json.load(f), path[:-5] + ".sock"

    def session_files(self):
        if not os.path.isdir(self.sessions):
            return []
        return sorted(os.listdir(self.sessions))

    def log_lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def wait_log(self, needle, timeout=5):
        return wait_for(lambda: [l for l in self.log_lines() if needle in l], timeout, what="log " + needle)

    def korvane_run(self, *args, env=None, input=None, timeout=10):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.run([self.korvane] + list(args), env=e, input=input, capture_output=True, timeout=timeout)

    def pid(self):
        out = self.tmux("list-panes", "-t", "main", "-F", "#{pane_pid}").stdout.strip()
        shell = int(out)
        # The pane runs sh, whose child is `env`, which became korvane.
        children = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
        return int(children[0]) if children else None

    def close(self):
        self.tmux("kill-server", check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def shlex_quote(s):
    import shlex
    return shlex.quote(s)
