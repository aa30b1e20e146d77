"""The Debian package as a distribution and a user meet it: lintian, the desktop entry's and the metainfo's
validators, the files the entry names, and the program unpacked from it (dpkg-deb -x) serving the site it
carries; under Xvfb, its window's WM_CLASS against the entry's StartupWMClass."""

import configparser
import http.client
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gtk"))
import xwindow  # noqa: E402

DEB = pathlib.Path(os.environ["DEB"])
VERSION = os.environ["VERSION"]
APP_ID = "com.corvane.OfflineDocs"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def unpacked():
    """The package's files in a fresh folder (the caller removes it)."""
    folder = tempfile.TemporaryDirectory(prefix="corvane-deb-")
    subprocess.run(["dpkg-deb", "-x", str(DEB), folder.name], check=True)
    return folder


def desktop_entry(root):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(root / "usr/share/applications" / (APP_ID + ".desktop"), encoding="utf-8")
    return entry["Desktop Entry"]


class PackageChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = unpacked()
        cls.root = pathlib.Path(cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_validators_find_no_error(self):
        checks = [
            ["lintian", "--fail-on", "error", str(DEB)],
            ["desktop-file-validate", str(self.root / "usr/share/applications" / (APP_ID + ".desktop"))],
            ["appstreamcli", "validate", "--no-net", str(self.root / "usr/share/metainfo" / (APP_ID + ".metainfo.xml"))],
        ]
        for command in checks:
            with self.subTest(command[0]):
                out = subprocess.run(command, capture_output=True, encoding="utf-8", timeout=300)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_the_entry_names_what_the_package_carries(self):
        entry = desktop_entry(self.root)
        self.assertEqual(entry["Exec"], "corvane-offline-docs")
        self.assertTrue(os.access(self.root / "usr/bin/corvane-offline-docs", os.X_OK))
        self.assertEqual(entry["Icon"], APP_ID)
        theme = self.root / "usr/share/icons/hicolor"
        for size in ICON_SIZES:
            png = theme / ("%dx%d" % (size, size)) / "apps" / (APP_ID + ".png")
            data = png.read_bytes()
            self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n", png)
            self.assertEqual((int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")), (size, size))
        self.assertIn("<svg", (theme / "scalable/apps" / (APP_ID + ".svg")).read_text())
        metainfo = (self.root / "usr/share/metainfo" / (APP_ID + ".metainfo.xml")).read_text()
        self.assertIn("<launchable type=\"desktop-id\">%s.desktop</launchable>" % APP_ID, metainfo)
        self.assertIn("<release version=\"%s\"" % VERSION, metainfo)
        docs = self.root / "usr/share/doc/corvane-offline-docs"
        self.assertTrue((docs / "copyright").read_text().startswith("Format: "))
        self.assertTrue((self.root / "usr/share/man/man1/corvane-offline-docs.1.gz").is_file())

    def test_the_unpacked_program_serves_its_carried_site(self):
        program = str(self.root / "usr/bin/corvane-offline-docs")
        out = subprocess.run([program, "-version"], capture_output=True, encoding="utf-8", timeout=30)
        self.assertIn(VERSION, out.stdout + out.stderr)

        with tempfile.TemporaryDirectory(prefix="corvane-deb-home-") as home:
            env = xwindow.Home(home).env()
            port = xwindow.free_port()
            reader = xwindow.Program([program, "-open=false", "-port=%d" % port], env)
            try:
                self.assertTrue(xwindow.wait_until(lambda: self.answers(port), 20), reader.log())
                status, body = self.answers(port)
                self.assertEqual(status, 200)
                self.assertIn(b"<html", body.lower())
            finally:
                reader.stop()

    @staticmethod
    def answers(port):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/")
            response = conn.getresponse()
            return response.status, response.read()
        except OSError:
            return None


class WindowClassCheck(unittest.TestCase):
    """The desktop matches a window to its entry by WM_CLASS: the entry's StartupWMClass must be the name or
    the class of the window the unpacked program opens."""

    def test_the_window_has_the_entrys_wm_class(self):
        with unpacked() as folder, tempfile.TemporaryDirectory(prefix="corvane-deb-home-") as home:
            root = pathlib.Path(folder)
            wanted = desktop_entry(root)["StartupWMClass"]
            display = xwindow.Display()
            reader = None
            try:
                env = xwindow.Home(home).env(display)
                reader = xwindow.Program([str(root / "usr/bin/corvane-offline-docs"),
                                          "-port=%d" % xwindow.free_port()], env)
                windows = xwindow.wait_until(display.windows, 30)
                self.assertTrue(windows, reader.log())
                prop = display.run("xprop", "-id", str(windows[0]), "WM_CLASS")
                names = re.findall(r'"([^"]*)"', prop)
                self.assertEqual(len(names), 2, prop)
                self.assertIn(wanted, names)
            finally:
                if reader:
                    reader.stop()
                display.stop()


if __name__ == "__main__":
    unittest.main()
