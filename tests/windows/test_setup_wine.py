"""The Windows setup under Wine, silent as an administrator's script runs it, in a fresh prefix of its own: what
it installs (the staged release files, the Start-menu shortcut, the uninstall entry), the installed reader
serving from its folder, an upgrade over it, a running reader stopping both the setup and the uninstaller,
the uninstaller keeping the user's data unless told, and the WebView2 Runtime check over registered fakes.
SETUP is the setup program, STAGE the folder it was made from."""

import http.client
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SETUP = os.environ["SETUP"]
STAGE = pathlib.Path(os.environ["STAGE"])
RUNTIME_PAGE = os.environ["RUNTIME_PAGE"]
VERSION = os.environ["VERSION"]
WORK = pathlib.Path(os.environ["WINDOWS_TEST_WORK"])
WINE = "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else shutil.which("wine64")
WINESERVER = "/usr/lib/wine/wineserver" if os.access("/usr/lib/wine/wineserver", os.X_OK) else shutil.which("wineserver")

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.corvane.OfflineDocs"
DATA_KEY = r"HKCU\Software\Corvane\OfflineDocs"
STABLE = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
BETA = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"
EXIT_RUNNING = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prefix:
    """A Wine prefix made for one test class, its server kept running while it lives. Output goes to files:
    Wine's background processes would hold a pipe open."""

    def __init__(self):
        WORK.mkdir(parents=True, exist_ok=True)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="setup-", dir=WORK))
        self.path = self.root / "prefix"
        home = self.root / "home"
        home.mkdir()
        # A home of its own: a new prefix links its Desktop and document folders to the home's.
        self.env = dict(os.environ, HOME=str(home), WINEPREFIX=str(self.path), WINEDEBUG="-all", LANG="C.UTF-8",
                        LC_ALL="C.UTF-8",
                        # No desktop files or menu entries in the real user's home for the shortcuts made here.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.env.pop("DISPLAY", None)
        self.run("cmd", "/c", "exit")
        self.user = self.path / "drive_c/users" / os.environ.get("USER", "root")
        if not self.user.is_dir():
            self.user = next(p for p in (self.path / "drive_c/users").iterdir() if p.name != "Public")
        self.local = self.user / "AppData/Local"
        self.roaming = self.user / "AppData/Roaming"
        self.install_dir = self.local / "Programs/Corvane/OfflineDocs"
        self.shortcut = self.roaming / "Microsoft/Windows/Start Menu/Programs/Corvane Offline Docs.lnk"
        self.desktop_shortcut = self.user / "Desktop/Corvane Offline Docs.lnk"

    def run(self, *args, timeout=120, wait_all=False):
        """Runs a program and, with wait_all, waits for every process of the prefix (an uninstaller goes on in
        a copy of itself; the wait lasts until the prefix's server ends, a few seconds more); returns the
        program's exit status."""
        with open(self.root / "out.txt", "ab") as out:
            status = subprocess.run([WINE] + list(args), env=self.env, stdout=out, stderr=out, timeout=timeout).returncode
        if wait_all:
            subprocess.run([WINESERVER, "-w"], env=self.env, timeout=timeout)
        return status

    def start(self, *args):
        out = open(self.root / "out.txt", "ab")
        proc = subprocess.Popen([WINE] + list(args), env=self.env, stdout=out, stderr=out)
        out.close()
        return proc

    def windows_path(self, path):
        return "C:\\" + str(pathlib.Path(path).relative_to(self.path / "drive_c")).replace("/", "\\")

    def reg(self, *args):
        self.run("reg", *args)

    def values(self, key):
        """The values of a registry key (name -> data), empty when the key is missing."""
        out_file = self.root / "reg.txt"
        with open(out_file, "wb") as out:
            subprocess.run([WINE, "reg", "query", key], env=self.env, stdout=out, stderr=subprocess.DEVNULL, timeout=60)
        values = {}
        for line in out_file.read_text(encoding="utf-8", errors="replace").splitlines():
            m = re.match(r"^\s{4}(\S+)\s+(REG_\w+)\s+(.*)$", line)
            if m:
                values[m.group(1)] = m.group(3)
        return values

    def log(self):
        try:
            return (self.install_dir / "setup.log").read_text(encoding="utf-8", errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def get(port, path="/"):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    except OSError:
        return None, b""


class PrefixTest(unittest.TestCase):
    """Tests sharing one fresh prefix per class."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = Prefix()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()


class InstallUpgradeUninstall(PrefixTest):
    def start_reader(self):
        port = free_port()
        reader = self.prefix.start(self.prefix.windows_path(self.prefix.install_dir / "reader.exe"), "-open=false",
                                   "-port=%d" % port)
        self.addCleanup(self.stop, reader)
        deadline = time.monotonic() + 30
        while get(port)[0] is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return reader, port

    def stop(self, reader):
        if reader.poll() is None:
            reader.kill()
            reader.wait()
        # The Windows process outlives the Linux one that started it: end it through the prefix's server
        # (which the next program starts again).
        subprocess.run([WINESERVER, "-k"], env=self.prefix.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.prefix.env, timeout=60)

    def user_data(self):
        """The user's data as the reader leaves it: a downloaded release in the cache, the chosen language,
        the window's placement."""
        cache = self.prefix.local / "Corvane/OfflineDocs/content-v1"
        config = self.prefix.roaming / "Corvane/OfflineDocs"
        cache.mkdir(parents=True, exist_ok=True)
        config.mkdir(parents=True, exist_ok=True)
        (cache / "kept").write_text("release")
        (config / "language").write_text("zh")
        self.prefix.reg("add", DATA_KEY, "/v", "WindowPlacement", "/t", "REG_BINARY", "/d", "2c000000", "/f")
        return [cache / "kept", config / "language"]

    def test_install_serve_upgrade_and_uninstall_keeping_the_users_data(self):
        p = self.prefix
        self.assertEqual(p.run(SETUP, "/S", "/DESKTOP"), 0, p.log())

        # The staged release files, the uninstaller and the setup's log; nothing else.
        self.assertEqual(files_below(p.install_dir),
                         sorted(files_below(STAGE) + ["setup.log", "uninstall.exe"]))
        for name in files_below(STAGE):
            self.assertEqual((p.install_dir / name).read_bytes(), (STAGE / name).read_bytes(), name)
        for shortcut in (p.shortcut, p.desktop_shortcut):
            self.assertIn("reader.exe", shortcut.read_bytes().decode("latin-1").replace("\0", ""), shortcut)
        install_dir = p.windows_path(p.install_dir)
        entry = p.values(UNINSTALL_KEY)
        self.assertEqual(entry["DisplayName"], "Corvane Offline Docs")
        self.assertEqual(entry["DisplayVersion"], VERSION)
        self.assertEqual(entry["Publisher"], "Corvane")
        self.assertEqual(entry["DisplayIcon"].lower(), (install_dir + "\\reader.exe,0").lower())
        self.assertEqual(entry["QuietUninstallString"].lower(), ('"%s\\uninstall.exe" /S' % install_dir).lower())
        self.assertGreater(int(entry["EstimatedSize"], 16), 1000)  # KiB: reader.exe alone is larger

        # The installed program serves from its folder.
        reader, port = self.start_reader()
        status, body = get(port)
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())

        # While it runs, the silent setup and the uninstaller stop and leave it be (the uninstaller's copy
        # of itself ends after the program that started it: its log line tells when).
        self.assertEqual(p.run(SETUP, "/S"), EXIT_RUNNING)
        self.assertTrue(p.log()[-1].startswith("stopped: "), p.log())
        lines = len(p.log())
        p.run(p.windows_path(p.install_dir / "uninstall.exe"), "/S")
        deadline = time.monotonic() + 60
        while len(p.log()) == lines and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(p.log()[-1].startswith("stopped: "), p.log())
        self.assertTrue((p.install_dir / "reader.exe").is_file())
        self.assertTrue(p.values(UNINSTALL_KEY))
        self.stop(reader)

        # An upgrade replaces the program and keeps the user's data.
        data = self.user_data()
        (p.install_dir / "README.txt").write_text("an older release's text")
        self.assertEqual(p.run(SETUP, "/S"), 0, p.log())
        self.assertEqual((p.install_dir / "README.txt").read_bytes(), (STAGE / "README.txt").read_bytes())
        self.assertEqual(sum(line.startswith("installed %s" % VERSION) for line in p.log()), 2, p.log())

        # The silent uninstall removes what the setup made and keeps the user's data.
        self.assertEqual(p.run(p.windows_path(p.install_dir / "uninstall.exe"), "/S", wait_all=True), 0)
        self.assertFalse(p.install_dir.exists())
        self.assertFalse(p.shortcut.exists())
        self.assertFalse(p.desktop_shortcut.exists())
        self.assertEqual(p.values(UNINSTALL_KEY), {})
        for path in data:
            self.assertTrue(path.is_file(), path)
        self.assertIn("WindowPlacement", p.values(DATA_KEY))

        # Installed again and uninstalled with /REMOVEDATA, the data goes too.
        self.assertEqual(p.run(SETUP, "/S"), 0, p.log())
        p.run(p.windows_path(p.install_dir / "uninstall.exe"), "/S", "/REMOVEDATA", wait_all=True)
        self.assertFalse(p.install_dir.exists())
        self.assertFalse((p.local / "Corvane").exists())
        self.assertFalse((p.roaming / "Corvane").exists())
        self.assertEqual(p.values(DATA_KEY), {})


class RuntimeCheck(PrefixTest):
    """The setup looks for the runtime as our loader does; when none is found it offers the download page
    (recorded in setup.log; silent mode answers No) and completes the install."""

    def register(self, hive, channel, version, dll=True, view="/reg:32", suffix=""):
        """A runtime version folder (with the client DLL unless dll=False), registered in hive."""
        folder = self.prefix.path / "drive_c/Program Files (x86)/Microsoft/EdgeWebView/Application" / version
        arch = folder / "EBWebView/x64"
        arch.mkdir(parents=True, exist_ok=True)
        if dll:
            (arch / "EmbeddedBrowserWebView.dll").write_bytes(b"MZ")
        path = self.prefix.windows_path(folder) + suffix
        key = r"%s\Software\Microsoft\EdgeUpdate\ClientState\%s" % (hive, channel)
        self.prefix.reg("add", key, "/v", "EBWebView", "/d", path, "/f", *([view] if view else []))
        return self.prefix.windows_path(folder)

    def clear(self):
        for hive in ("HKLM", "HKCU"):
            for view in ("/reg:32", "/reg:64"):
                self.prefix.reg("delete", r"%s\Software\Microsoft\EdgeUpdate" % hive, "/f", view)
        shutil.rmtree(self.prefix.path / "drive_c/Program Files (x86)/Microsoft/EdgeWebView", ignore_errors=True)

    def test_the_offer_follows_the_loaders_rule(self):
        missing = "runtime: missing, offered " + RUNTIME_PAGE
        cases = [
            ("nothing registered", lambda: None, missing),
            ("stable, HKLM 32-bit view", lambda: self.register("HKLM", STABLE, "120.0.2210.91"), "found"),
            ("stable, HKCU", lambda: self.register("HKCU", STABLE, "120.0.2210.91", view=None), "found"),
            ("beta channel only", lambda: self.register("HKCU", BETA, "121.0.2277.4", view=None), "found"),
            ("HKLM 64-bit view only", lambda: self.register("HKLM", STABLE, "120.0.2210.91", view="/reg:64"), missing),
            ("client DLL missing", lambda: self.register("HKLM", STABLE, "120.0.2210.91", dll=False), missing),
            ("trailing backslash", lambda: self.register("HKLM", STABLE, "120.0.2210.91", suffix="\\"), missing),
            ("older than 86.0.616.0", lambda: self.register("HKLM", STABLE, "85.0.564.40"), missing),
            ("not a version", lambda: self.register("HKLM", STABLE, "current"), missing),
        ]
        for name, setup, expected in cases:
            with self.subTest(name):
                self.clear()
                folder = setup()
                self.assertEqual(self.prefix.run(SETUP, "/S"), 0)
                self.assertTrue((self.prefix.install_dir / "reader.exe").is_file())
                line = self.prefix.log()[-1]
                if expected == "found":
                    self.assertEqual(line.lower(), ("runtime: found " + folder).lower())
                else:
                    self.assertEqual(line, expected)


if __name__ == "__main__":
    unittest.main()
