"""KeePassXC as the session's Secret Service, for tests: it runs on a private X display
(xvfb.py) with its Secret Service integration turned on in a configuration file of its own, and
serves one database made with keepassxc-cli whose root group it exposes. The caller's environment
names the private session bus and the HOME/XDG folders; this module adds TMPDIR and the
configuration and cache folders below `root`. Its dialogs are answered with xdotool key presses
(no window manager: the dialog is given the input focus directly)."""
import base64
import os
import subprocess
import time
import uuid

import xvfb

PASSWORD = "korvane-test-database"
BUS_NAME = "org.freedesktop.secrets"

# Its settings file: the Secret Service on, no tray icon, no reopened databases, no notification.
# The rest keeps KeePassXC's defaults: a search of a locked database shows its unlock dialog
# ("unlock before search"), and each new client's first read of an item shows an access request.
CONFIG = """[General]
ConfigVersion=2
RememberLastDatabases=false
RememberLastKeyFiles=false
OpenPreviousDatabasesOnStartup=false

[GUI]
ShowTrayIcon=false
CheckForUpdates=false

[FdoSecrets]
Enabled=true
ShowNotification=false
"""

# The database as KeePass XML: one root group, exposed to the Secret Service through the database
# setting KeePassXC keeps in its metadata, and a recycle bin for deleted entries.
DATABASE_XML = """<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<KeePassFile>
 <Meta>
  <Generator>korvane-tests</Generator>
  <DatabaseName>Passwords</DatabaseName>
  <RecycleBinEnabled>True</RecycleBinEnabled>
  <CustomData>
   <Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{{{group}}}</Value></Item>
  </CustomData>
 </Meta>
 <Root>
  <Group>
   <UUID>{group_b64}</UUID>
   <Name>Passwords</Name>
  </Group>
 </Root>
</KeePassFile>
"""

UNLOCK_DIALOG = "Unlock Database - KeePassXC"
ACCESS_DIALOG = "Access Request"


def name_owned(name=BUS_NAME):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                       capture_output=True, text=True)
    return "boolean true" in r.stdout


class KeePassXC:
    def __init__(self, root):
        self.root = root
        self.database = os.path.join(root, "Passwords.kdbx")
        self.proc = None
        self.env = dict(os.environ)
        for var, sub in (("XDG_CONFIG_HOME", "kp-config"), ("XDG_CACHE_HOME", "kp-cache"), ("TMPDIR", "kp-tmp")):
            self.env[var] = os.path.join(root, sub)
            os.makedirs(self.env[var], exist_ok=True)
        self.configure()
        self.xvfb, self.display = xvfb.start("1024x768x24")
        self.env["DISPLAY"] = self.display
        self.seen = set()  # the dialog windows seen so far, by id

    def configure(self, secret_service=None):
        """Writes its settings file, read at its next start; `secret_service` holds the settings of
        its Secret Service page that differ from KeePassXC's defaults, e.g.
        {"UnlockBeforeSearch": "false"}."""
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "keepassxc")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keepassxc.ini"), "w") as f:
            f.write(CONFIG + "".join(f"{k}={v}\n" for k, v in (secret_service or {}).items()))

    def make_database(self):
        group = uuid.uuid4()
        xml = os.path.join(self.root, "database.xml")
        with open(xml, "w") as f:
            f.write(DATABASE_XML.format(group=group, group_b64=base64.b64encode(group.bytes).decode()))
        # The least key derivation time it takes, so that an unlock is quick.
        r = subprocess.run(["keepassxc-cli", "import", "-q", "-p", "-t", "100", xml, self.database],
                           input=f"{PASSWORD}\n{PASSWORD}\n", capture_output=True, text=True, env=self.env, timeout=60)
        if r.returncode != 0:
            raise AssertionError("keepassxc-cli import: " + r.stderr)
        os.remove(xml)

    def start(self, database="unlocked"):
        """Starts KeePassXC with the database "unlocked", open but "locked", or with no database
        open (None); waits until it owns the Secret Service's name."""
        self.seen = set()  # the windows of an earlier KeePassXC may have had the same ids
        argv = ["keepassxc"]
        if database == "unlocked":
            argv += ["--pw-stdin", self.database]
        elif database == "locked":
            argv += [self.database]
        self.log = os.path.join(self.root, "keepassxc.log")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.PIPE, stdout=log, stderr=log)
        if database == "unlocked":
            self.proc.stdin.write(PASSWORD.encode())
        self.proc.stdin.close()
        end = time.monotonic() + 30
        while not name_owned():
            if self.proc.poll() is not None or time.monotonic() > end:
                with open(self.log, errors="replace") as log:
                    raise AssertionError(f"KeePassXC ({self.proc.poll()}) did not take the Secret Service's name: "
                                         f"{self.windows()} " + log.read()[-2000:])
            time.sleep(0.1)
        # The database is open once its window title names it.
        title = "[Locked] - KeePassXC" if database == "locked" else "Passwords - KeePassXC"
        if database is not None and self.wait_window(title, 30) is None:
            raise AssertionError(f"KeePassXC shows no window {title!r}: {self.windows()}")

    def stop(self, kill=False):
        """Ends KeePassXC (killed outright with `kill`, as when it crashes), and waits until its
        name is gone from the bus."""
        if self.proc is None:
            return
        if kill:
            self.proc.kill()
        else:
            self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        end = time.monotonic() + 10
        while name_owned():
            if time.monotonic() > end:
                raise AssertionError("the Secret Service's name is still owned after KeePassXC ended")
            time.sleep(0.05)

    def close(self):
        try:
            self.stop()
        finally:
            self.xvfb.kill()
            self.xvfb.wait()

    # --- its windows ---

    def xdotool(self, *argv):
        return subprocess.run(["xdotool", *argv], capture_output=True, text=True, env=self.env, timeout=20)

    def windows(self):
        """(id, title) of every visible window."""
        out = []
        for w in self.xdotool("search", "--onlyvisible", "--name", ".").stdout.split():
            out.append((w, self.xdotool("getwindowname", w).stdout.strip()))
        return out

    def wait_window(self, title, timeout=20.0):
        """The id of a visible window whose title holds `title`, or None when none showed in time."""
        end = time.monotonic() + timeout
        while True:
            for w, name in self.windows():
                if title in name:
                    return w
            if time.monotonic() > end:
                return None
            time.sleep(0.1)

    def new_dialogs(self, title):
        """The windows titled `title` that showed since the last look (each window counts once)."""
        found = [w for w, name in self.windows() if title in name and w not in self.seen]
        self.seen.update(found)
        return found

    def answer(self, title, *keys, text=None, timeout=20.0):
        """Waits for the dialog titled `title`, gives it the focus, types `text` if given, and
        presses `keys` ("Return" takes its default button; in the access request that is "Allow
        Selected", with "Remember" checked by default; "Escape" dismisses it)."""
        w = self.wait_window(title, timeout)
        if w is None:
            raise AssertionError(f"no dialog {title!r}: {self.windows()}")
        self.seen.add(w)
        time.sleep(0.3)  # its widgets take the keyboard once it is shown
        if text is not None:
            r = self.xdotool("windowfocus", "--sync", w, "type", "--delay", "20", text)
            if r.returncode != 0:
                raise AssertionError("xdotool type: " + r.stderr)
        r = self.xdotool("windowfocus", "--sync", w, "key", *keys)
        if r.returncode != 0:
            raise AssertionError("xdotool key: " + r.stderr)
        # Until it is gone, or (KeePassXC's own window) no longer shows that title.
        end = time.monotonic() + 10
        while any(x == w and title in name for x, name in self.windows()) and time.monotonic() < end:
            time.sleep(0.05)
        return w

    def unlock_in_main_window(self):
        """Unlocks the database in KeePassXC's own window, as its user would."""
        self.answer("[Locked] - KeePassXC", "Return", text=PASSWORD)
        if self.wait_window("Passwords - KeePassXC", 20) is None:
            raise AssertionError(f"the database did not unlock: {self.windows()}")
