"""The reader's window under Xvfb, for the window tests: a display of its own, the reader started in a home
folder of its own (cache, configuration and data folders below it), a stand-in default handler for
https, http, mailto and ftp addresses that records what it is given, and the X calls the tests drive the
window with (xdotool, ImageMagick's import, a WM_DELETE_WINDOW message as a window manager sends it)."""

import ctypes
import os
import pathlib
import socket
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = pathlib.Path(os.environ.get("SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", SOURCE_DIR / "build" / "linux"))
READER = os.environ.get("READER") or str(BUILD_DIR / "reader")
GTK_COMPOSED = os.environ.get("GTK_COMPOSED") or str(BUILD_DIR / "gtk_composed")
ARTIFACTS = BUILD_DIR / "tests" / "gtk-artifacts"
TITLE = "Corvane Offline Docs"
SITE_COLOUR = (0x0E, 0x74, 0x90)  # the carried site's action colour (its logo, links, enabled buttons)
SCREEN = (1280, 1024)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, limit=20.0, step=0.05):
    """The first true value of check() within the limit, else its last value."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Display:
    """Xvfb on a display number of its own choosing, one screen of 1280 by 1024; a window manager (openbox)
    when asked for (full screen, minimising, raising need one)."""

    def __init__(self, window_manager=False):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            # -noreset: the server does not restart when its last client goes, which a reader starting at that
            # moment would meet as a display that cannot be opened.
            # No key repeats: on a busy machine a typed key's release can come late enough to repeat it.
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp", "-noreset",
             "-ardelay", "3600000"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.wm = None
        if window_manager:
            self.wm_home = tempfile.TemporaryDirectory()
            env = dict(os.environ, DISPLAY=self.name, HOME=self.wm_home.name, XDG_CONFIG_HOME=self.wm_home.name)
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            if not wait_until(lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                                check=False), 20):
                raise RuntimeError("openbox did not start")

    def run(self, *args, check=True):
        out = subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                             encoding="utf-8", timeout=30)
        if check and out.returncode != 0:
            raise RuntimeError("%s: %s" % (args, out.stderr))
        return out.stdout

    def windows(self, name=TITLE):
        out = self.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % name, check=False)
        return [int(w) for w in out.split()]

    def geometry(self, window):
        """(x, y, width, height) of the window."""
        out = self.run("xdotool", "getwindowgeometry", "--shell", str(window))
        v = dict(line.split("=", 1) for line in out.split())
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])

    def click(self, window, x, y):
        """A click at the point; then the pointer leaves the window, so that nothing stays under it hovered."""
        self.run("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1")
        self.run("xdotool", "mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1))

    def keys(self, window, *keys):
        self.run("xdotool", "windowfocus", "--sync", str(window))
        self.run("xdotool", "key", "--delay", "60", *keys)

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        self.run("import", "-window", "root", str(path))
        return path

    def pixels(self, window, rgb):
        """The points of exactly that colour inside the window, in the window's coordinates."""
        wx, wy, ww, wh = self.geometry(window)
        shot = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, check=True, timeout=30).stdout
        pattern = bytes(rgb)
        points = []
        at = shot.find(pattern)
        while at >= 0:
            if at % 3 == 0:
                x, y = (at // 3) % SCREEN[0] - wx, (at // 3) // SCREEN[0] - wy
                if 0 <= x < ww and 0 <= y < wh:
                    points.append((x, y))
            at = shot.find(pattern, at + 1)
        return points

    def find_colour(self, window, rgb, below=0, above=None, right_of=0):
        """The middle of the pixels of exactly that colour inside the window (and inside the rows from `below`
        to `above` and right of the column `right_of`), in the window's coordinates; None when there are none.
        A page's button is found so, whatever the fonts."""
        points = [(x, y) for x, y in self.pixels(window, rgb)
                  if x >= right_of and y >= below and (above is None or y < above)]
        if not points:
            return None
        xs, ys = [x for x, _ in points], [y for _, y in points]
        return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2

    def colour_spots(self, window, rgb, gap=4, left_of=None):
        """The middles of the runs of rows that hold pixels of exactly that colour (left of the column
        `left_of`), top first; rows less than `gap` apart (a line of text crossing a spot, an underline)
        belong to one run."""
        rows = {}
        for x, y in self.pixels(window, rgb):
            if left_of is None or x < left_of:
                rows.setdefault(y, []).append(x)
        spots, run = [], []
        for y in sorted(rows) + [None]:
            if run and (y is None or y >= run[-1] + gap):
                xs = [x for r in run for x in rows[r]]
                spots.append(((min(xs) + max(xs)) // 2, (run[0] + run[-1]) // 2))
                run = []
            if y is not None:
                run.append(y)
        return spots

    def wait_for_site(self, window, limit=30):
        """True once the window shows a page of the carried site (its colour is on the screen)."""
        painted = wait_until(lambda: self.find_colour(window, SITE_COLOUR) is not None, limit, step=0.3)
        time.sleep(0.5)  # the rest of the page's first paint
        return painted

    def close_window(self, window):
        """What a window manager does when the user closes the window: a WM_DELETE_WINDOW message."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        display = x11.XOpenDisplay(self.name.encode())
        if not display:
            raise RuntimeError("cannot open " + self.name)
        try:
            event = ClientMessage()
            event.type = 33  # ClientMessage
            event.window = window
            event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def active_window(self):
        """The window manager's active window, or None."""
        out = self.run("xdotool", "getactivewindow", check=False).strip()
        return int(out) if out.isdigit() else None

    def stop(self):
        if self.wm:
            self.wm.kill()
            self.wm.wait()
            self.wm_home.cleanup()
        self.proc.kill()
        self.proc.wait()


class SessionBus:
    """A D-Bus session bus of one test's own (dbus-daemon), as a desktop session has one."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, encoding="utf-8")
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Home:
    """A user's folders for one test: cache, configuration and data, and a stand-in default handler (for
    GIO's URL handlers and as xdg-open) that records what it is given."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.cache = self.root / "cache"
        self.config = self.root / "config"
        self.data = self.root / "data"
        self.handled_file = self.root / "handled"
        apps = self.data / "applications"
        apps.mkdir(parents=True)
        self.config.mkdir()
        opener = self.root / "opener"
        opener.write_text('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.handled_file)
        opener.chmod(0o755)
        # The plain build's way to a browser, recorded the same way.
        (self.root / "bin").mkdir()
        (self.root / "bin" / "xdg-open").symlink_to(opener)
        schemes = ["http", "https", "mailto", "ftp"]
        (apps / "corvane-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=%s %%u\nMimeType=%s\n"
            % (opener, "".join("x-scheme-handler/%s;" % s for s in schemes)))
        # The download folder, named as xdg-user-dirs names it.
        self.downloads = self.root / "Downloads"
        self.downloads.mkdir()
        (self.config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join("x-scheme-handler/%s=corvane-test-opener.desktop\n" % s for s in schemes))

    def env(self, display=None, lang="en_US.UTF-8"):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANGUAGE",
                            "DBUS_SESSION_BUS_ADDRESS")}  # no session bus unless a test starts one
        env.update(HOME=str(self.root), XDG_CACHE_HOME=str(self.cache), XDG_CONFIG_HOME=str(self.config),
                   XDG_DATA_HOME=str(self.data), LANG=lang,
                   XDG_RUNTIME_DIR=str(self.root), NO_AT_BRIDGE="1",
                   PATH=str(self.root / "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        if display:
            env["DISPLAY"] = display.name
        return env

    def handled(self):
        """The addresses handed to the default handler so far."""
        try:
            return self.handled_file.read_text().split()
        except FileNotFoundError:
            return []

    @property
    def placement_file(self):
        return self.config / "Corvane" / "OfflineDocs" / "window-placement"

    @property
    def zoom_file(self):
        return self.config / "Corvane" / "OfflineDocs" / "zoom"

    @property
    def language_file(self):
        return self.config / "Corvane" / "OfflineDocs" / "language"


class Program:
    """A running reader (or gtk_composed) with its standard error collected line by line."""

    def __init__(self, args, env):
        self.lines = []
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                     encoding="utf-8", errors="replace")
        self.reading = threading.Thread(target=self._read, daemon=True)
        self.reading.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def log(self):
        return "".join(self.lines)

    def wait_for_log(self, text, limit=30):
        if not wait_until(lambda: text in self.log(), limit):
            raise AssertionError("no %r in the log:\n%s" % (text, self.log()))

    def finish(self, limit=20):
        self.proc.wait(limit)
        self.reading.join(5)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reading.join(5)
        self.proc.stderr.close()
