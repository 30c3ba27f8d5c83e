#!/usr/bin/env python3
"""korvane_app on a real X server (Xvfb, with an xauth cookie) and the session bus of the
dbus-run-session it runs under, observed from outside with xwininfo, xprop, gapplication and gdbus,
and through the log of the stand-in embedder.

    runner_test.py KORVANE_APP SUITE
"""
import os
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

APP = None
HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "app.korvane.client"


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def write_png(path, size):
    """A size x size opaque red PNG."""
    row = b"\x00" + b"\xff\x00\x00\xff" * size
    raw = row * size

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


class Desktop(unittest.TestCase):
    """Each test gets its own X server, folder and log; all share the session bus, so every test
    ends the instances it started before the next one begins."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvane-app-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log_path = os.path.join(self.dir, "embedder.log")
        self.procs = []
        self.start_x()
        self.addCleanup(self.stop_all)  # runs before the X server stops

    # ---- X server

    def start_x(self):
        cookie = secrets.token_hex(16)
        server_auth = os.path.join(self.dir, "server.xauth")
        self.xauthority = os.path.join(self.dir, "client.xauth")
        for f in (server_auth, self.xauthority):
            open(f, "w").close()
        subprocess.run(["xauth", "-q", "-f", server_auth, "add", ":0", ".", cookie], check=True)
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-auth", server_auth, "-nolisten", "tcp", "-screen", "0", "1920x1080x24"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.assertTrue(number, "Xvfb did not start")
        self.display = ":" + number
        subprocess.run(["xauth", "-q", "-f", self.xauthority, "add", self.display, ".", cookie], check=True)
        self.addCleanup(self.stop_x)

    def stop_x(self):
        self.xvfb.terminate()
        self.xvfb.wait(10)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(DISPLAY=self.display, XAUTHORITY=self.xauthority, NO_AT_BRIDGE="1",
                   KORVANE_EMBEDDER_LOG=self.log_path, GDK_BACKEND="x11")
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        return env

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=kw.pop("env", None) or self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # The bus name is free again and the X server has dropped the windows before anything
        # new starts.
        wait_for(lambda: not self.name_owned(), what="the application name to be released")
        wait_for(lambda: not self.app_windows(), what="the windows to go")

    def name_owned(self):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID],
                           capture_output=True, text=True)
        return "true" in r.stdout

    def run_app(self, *args, app=None, timeout=20, env=None):
        return subprocess.run([app or APP, *args], env=env or self.env(), capture_output=True, text=True,
                              timeout=timeout)

    # ---- the embedder's log

    def log(self):
        try:
            with open(self.log_path) as f:
                return [line.rstrip("\n").split("\t") for line in f]
        except FileNotFoundError:
            return []

    def events(self, name):
        return [e for e in self.log() if e[1] == name]

    def wait_event(self, name, count=1):
        return wait_for(lambda: len(self.events(name)) >= count and self.events(name), what=name)

    # ---- windows seen from outside

    def app_windows(self):
        """The program's mapped top-level windows (by their class), as X ids."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env(), capture_output=True, text=True,
                              check=True).stdout
        ids = []
        for line in tree.splitlines():
            if '("%s" ' % APP_ID not in line:
                continue
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], env=self.env(), capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                ids.append(wid)
        return ids

    def xprop(self, wid, *names):
        return subprocess.run(["xprop", "-id", wid, *names], env=self.env(), capture_output=True, text=True).stdout

    def geometry(self, wid):
        info = subprocess.run(["xwininfo", "-id", wid], env=self.env(), capture_output=True, text=True).stdout
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        return int(fields["Width"]), int(fields["Height"])

    def start_primary(self, *args, app=None):
        p = self.spawn([app or APP, *args])

        def shown():
            if p.poll() is not None:
                raise AssertionError("the program ended (%d) before its window showed: %s"
                                     % (p.returncode, p.stderr.read()))
            return self.app_windows()

        # A first start on a loaded machine (under the sanitizers, with the session bus starting
        # services for the toolkit) can take several seconds.
        try:
            window = wait_for(shown, timeout=30, what="the window")
        except AssertionError:
            if p.poll() is None:
                p.terminate()
                _, err = p.communicate(timeout=10)
                raise AssertionError("no window within 30 s; the program said: " + err + "; log: "
                                     + repr(self.log()))
            raise
        self.assertEqual(len(window), 1)
        self.wait_event("channel")
        return p, window[0]

    def assert_plain_title(self, wid):
        self.assertEqual(self.xprop(wid, "-notype", "WM_NAME").strip(), 'WM_NAME = "KorVane"')
        self.assertNotIn("0x2, 0x0, 0x0", self.xprop(wid, "_MOTIF_WM_HINTS"))

    def assert_header_bar(self, wid):
        # A header bar means client-side decorations: the window asks the manager for none
        # (flags MWM_HINTS_DECORATIONS, decorations 0).
        self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0", self.xprop(wid, "_MOTIF_WM_HINTS"))


class FirstLaunch(Desktop):
    def test_window_shown_after_first_frame_with_arguments_for_the_ui(self):
        p, wid = self.start_primary("--page=settings", "--verbose")
        self.assertEqual(self.geometry(wid), (1280, 720))
        self.assert_plain_title(wid)  # no window manager: GDK reports "unknown"
        self.wait_event("view-mapped")
        log = self.log()
        self.assertTrue(all(e[0] == str(p.pid) for e in log))
        names = [e[1] for e in log]
        # Built in this order; shown only once the first frame is drawn.
        self.assertEqual(names, ["background", "run", "registrar", "plugin", "registrar", "registrar", "plugin",
                                 "channel", "first-frame", "view-mapped"])
        self.assertEqual(log[0][2], "rgb(0,0,0)")  # opaque black
        self.assertEqual(log[1][2], "--page=settings --verbose")
        self.assertEqual([e[2] for e in self.events("registrar")],
                         ["FileSelectorPlugin", "SentryFlutterPlugin", "UrlLauncherPlugin"])
        self.assertEqual([e[2] for e in self.events("plugin")], ["FileSelectorPlugin", "UrlLauncherPlugin"])
        self.assertEqual(self.events("channel")[0][2:], ["app.korvane/desktop", "standard"])
        # A first launch with a page passes it to the UI and calls nothing on the channel.
        time.sleep(0.3)
        self.assertEqual(self.events("invokeMethod"), [])
        self.assertIsNone(p.poll())

    def test_icon_from_the_folder_beside_the_program(self):
        cases = [("with icon file", True), ("without icon file", False)]
        for name, with_icon in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.dir)
                app = os.path.join(folder, "korvane_app")
                shutil.copy(APP, app)
                if with_icon:
                    icons = os.path.join(folder, "share", "icons", "hicolor", "512x512", "apps")
                    os.makedirs(icons)
                    write_png(os.path.join(icons, APP_ID + ".png"), 48)
                else:
                    # A folder of that name is not a regular file.
                    os.makedirs(os.path.join(folder, "share", "icons", "hicolor", "512x512", "apps", APP_ID + ".png"))
                p, wid = self.start_primary(app=app)
                icon = self.xprop(wid, "-notype", "_NET_WM_ICON")
                if with_icon:
                    self.assertIn("Icon (48 x 48)", icon)
                else:
                    self.assertIn("_NET_WM_ICON:  not found", icon)
                self.stop_all()
                os.unlink(self.log_path)

    def test_registration_refused_by_the_bus(self):
        r = subprocess.run(["dbus-run-session", "--config-file=" + os.path.join(HERE, "refuse-name.conf"), "--",
                            APP, "--page=files"], env=self.env(), capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        lines = [line for line in r.stderr.splitlines() if "Failed to register:" in line]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn("AccessDenied", lines[0])
        self.assertEqual(self.app_windows(), [])
        self.assertEqual(self.log(), [])

    def test_unreachable_bus_runs_a_lone_instance(self):
        # GLib registers an application that cannot reach its session bus as a non-unique
        # primary instance: it shows its window and keeps its page for the UI.
        p = self.spawn([APP, "--page=files"], env=self.env(DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.dir + "/nobus"))
        wait_for(lambda: self.app_windows(), what="the window")
        self.assertEqual(self.events("run")[0][2], "--page=files")
        self.assertEqual(self.events("invokeMethod"), [])
        self.assertIsNone(p.poll())


class SecondLaunch(Desktop):
    def open_pages(self):
        return [e[4] for e in self.events("invokeMethod") if e[2:4] == ["app.korvane/desktop", "openPage"]]

    def test_page_requests_reach_the_running_instance(self):
        p, wid = self.start_primary()
        cases = [
            (["--page=files"], "files"),
            (["--page=a", "--page=b"], "a"),               # only the first is forwarded
            (["--verbose", "--page=x y", "--page=z"], "x y"),  # wherever it stands
            (["--page="], ""),
        ]
        for n, (args, page) in enumerate(cases, 1):
            with self.subTest(args=args):
                r = self.run_app(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                wait_for(lambda: len(self.open_pages()) >= n, what="openPage")
                self.assertEqual(self.open_pages()[n - 1], page, self.log())
                calls = self.events("invokeMethod")
                self.assertEqual(calls[n - 1][0], str(p.pid))
                self.assertEqual(self.app_windows(), [wid])
        self.assertEqual(len(self.events("channel")), 1)
        self.assertEqual(len(self.events("run")), 1)

    @unittest.skipUnless(os.environ.get("KORVANE_CLI"), "the command line korvane is not built")
    def test_command_line_reaches_the_running_instance(self):
        # korvane replaces itself with app/korvane_app beside its own executable.
        cli = os.environ["KORVANE_CLI"]
        self.assertTrue(os.path.samefile(os.path.join(os.path.dirname(cli), "app", "korvane_app"), APP))
        p, wid = self.start_primary()
        r = subprocess.run([cli, "--page=files"], env=self.env(), capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: self.open_pages() == ["files"], what="openPage files")
        self.assertEqual(self.events("invokeMethod")[0][0], str(p.pid))
        self.assertEqual(self.app_windows(), [wid])

    def test_gapplication_action_and_introspection(self):
        p, wid = self.start_primary()
        r = subprocess.run(["gapplication", "action", APP_ID, "open-page", "'settings'"], env=self.env(),
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: self.open_pages() == ["settings"], what="openPage settings")
        intro = subprocess.run(["gdbus", "introspect", "--session", "--dest", APP_ID, "--object-path",
                                "/app/korvane/client"], capture_output=True, text=True, check=True).stdout
        self.assertIn("interface org.gtk.Actions", intro)
        self.assertIn("interface org.freedesktop.Application", intro)
        described = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                                    "/app/korvane/client", "--method", "org.gtk.Actions.Describe", "open-page"],
                                   capture_output=True, text=True, check=True).stdout
        self.assertEqual(described.strip(), "((true, signature 's', @av []),)")
        self.assertEqual(self.app_windows(), [wid])

    def test_launch_without_page_presents_the_window(self):
        from Xlib import X, display

        p, wid = self.start_primary()
        self.wait_event("view-mapped")
        os.environ["DISPLAY"] = self.display
        os.environ["XAUTHORITY"] = self.xauthority
        d = display.Display(self.display)
        root = d.screen().root
        cover = root.create_window(0, 0, 1600, 900, 0, X.CopyFromParent)
        cover.map()
        cover.configure(stack_mode=X.Above)
        d.sync()
        wait_for(lambda: cover.get_attributes().map_state == X.IsViewable, what="the cover window")
        cover.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        ours = int(wid, 16)

        def on_top():
            children = [w.id for w in root.query_tree().children if w.get_attributes().map_state == X.IsViewable]
            return children.index(ours) > children.index(cover.id)

        self.assertFalse(on_top())
        r = self.run_app()
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(on_top, what="the window raised")
        wait_for(lambda: d.get_input_focus().focus.id == ours, what="the window focused")
        self.assertEqual(self.app_windows(), [wid])
        self.assertEqual(self.events("invokeMethod"), [])
        self.assertEqual(len(self.events("run")), 1)


class TitleRule(Desktop):
    def test_openbox_gives_a_plain_title(self):
        wm = self.spawn(["openbox", "--sm-disable"])
        wait_for(lambda: self.wm_name() == "Openbox", what="openbox")
        p, wid = self.start_primary()
        self.assert_plain_title(wid)
        self.assertEqual(self.geometry(wid), (1280, 720))

    def test_gnome_shell_gives_a_header_bar(self):
        wm = self.spawn([sys.executable, os.path.join(HERE, "fake_gnome_shell.py")])
        self.assertEqual(wm.stdout.readline().strip(), "ready")
        self.assertEqual(self.wm_name(), "GNOME Shell")
        p, wid = self.start_primary()
        self.assert_header_bar(wid)

    def wm_name(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(), capture_output=True,
                             text=True).stdout
        if "window id #" not in out:
            return None
        check = out.split("#")[1].strip()
        name = self.xprop(check, "_NET_WM_NAME")
        return name.split("=", 1)[1].strip().strip('"') if "=" in name else None


if __name__ == "__main__":
    APP = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[2], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
