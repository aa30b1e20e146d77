"""The release zip as a user meets it: unpacked into a fresh Wine prefix and reader.exe started as a double-click
starts it (no console, no standard streams). With a runtime installed (a fake one, the WebView2 double as its client
DLL) the window opens through our WebView2Loader.dll; with none, the reader asks for the runtime. A screenshot
of the window is kept."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

import winehost

RELEASE_ZIP = os.environ.get("RELEASE_ZIP", "")
DOUBLE = os.environ.get("WV2_DOUBLE", "")
BOX_READER = os.environ.get("BOX_READER", "")
CONSOLE_HOST = os.environ.get("CONSOLE_HOST", "")
WORK = os.environ.get("WINDOWS_TEST_WORK") or None
ARTIFACTS = os.environ.get("WINDOW_ARTIFACTS", "")
LICENSES = {"curl": "curl", "xz": "public domain", "zlib": "Jean-loup Gailly", "Boost": "Boost Software License",
            "nlohmann-json": "Niels Lohmann", "mingw-w64": "MinGW-w64", "Corvane-Offline-Docs": "Corvane"}
QUESTION = ("Microsoft Edge WebView2 Runtime is required to read the offline docs.\\n\\nDownload it from Microsoft? "
            "After installing it, open the reader again.")


def setUpModule():
    if not (RELEASE_ZIP and DOUBLE and BOX_READER and CONSOLE_HOST):
        raise unittest.SkipTest("RELEASE_ZIP, WV2_DOUBLE, BOX_READER and CONSOLE_HOST name the zip and the programs")
    if WORK:
        os.makedirs(WORK, exist_ok=True)
    prefix = os.environ.get("WINEPREFIX", "")
    if prefix:
        shutil.rmtree(prefix, ignore_errors=True)  # a fresh prefix, as a user's machine
    winehost.start()


def tearDownModule():
    winehost.stop()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        drive = os.path.join(winehost.start()["WINEPREFIX"], "drive_c")
        cls.folder = tempfile.mkdtemp(prefix="Corvane Offline Docs ", dir=drive)
        with zipfile.ZipFile(RELEASE_ZIP) as z:
            cls.names = [n for n in z.namelist() if not n.endswith("/")]  # files; folders are implied
            z.extractall(cls.folder)
        cls.reader = "C:\\" + os.path.basename(cls.folder) + "\\reader.exe"

    def start(self, script="", desktop=False):
        """reader.exe from the unpacked folder, started as a shortcut starts it (no console, no standard
        streams), on a desktop window of Wine's own for the screenshot or on the default desktop;
        (process, journal folder)."""
        journal = tempfile.mkdtemp(prefix="release-", dir=WORK)
        env = winehost.program_env(journal, script)
        launcher = ["explorer", "/desktop=corvane,1920x1200"] if desktop else []
        with socket.socket() as s:  # a shortcut with a port of its own: this run shares the machine
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        process = subprocess.Popen([winehost.WINE, *launcher, CONSOLE_HOST, "--as-shortcut", self.reader,
                                    f"-port={port}"],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return process, journal

    def test_the_zip_holds_the_reader_our_loader_the_readme_and_the_licences(self):
        self.assertEqual(sorted(self.names), sorted(["reader.exe", "WebView2Loader.dll", "README.txt"] +
                                                    [f"licenses/{name}.txt" for name in LICENSES]))
        for name in ["README.txt"] + [f"licenses/{name}.txt" for name in LICENSES]:
            with open(os.path.join(self.folder, name), "rb") as f:
                text = f.read()
            with self.subTest(name=name):
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "Windows line ends")
                marker = LICENSES.get(name[len("licenses/"):-len(".txt")], "WebView2Loader.dll")
                self.assertIn(marker.encode(), text)

    def test_with_a_runtime_installed_the_window_opens_through_our_loader(self):
        winehost.install_runtime(DOUBLE, WORK)
        try:
            process, journal = self.start("pause;close", desktop=True)
            try:
                self.assertTrue(winehost.wait_for(journal, "wv2 pause"), winehost.read_journal(journal))
                if ARTIFACTS and shutil.which("import"):
                    os.makedirs(ARTIFACTS, exist_ok=True)
                    time.sleep(0.5)
                    subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "release-window.png")],
                                   env=winehost.start(), timeout=60, check=True)
                open(os.path.join(journal, "resume"), "w").close()
                self.assertTrue(winehost.wait_for(journal, "wv2 Controller.Close"), winehost.read_journal(journal))
            finally:
                process.kill()
                process.communicate()
        finally:
            winehost.write_runtime_registry([], WORK)
        lines = winehost.read_journal(journal)
        created = [line for line in lines if line.startswith("wv2 CreateWebViewEnvironmentWithOptionsInternal")]
        self.assertEqual(len(created), 1, lines)
        self.assertIn(r"\AppData\Local\Corvane\OfflineDocs\WebView2 options=null dll=C:\Program Files (x86)"
                      r"\Microsoft\EdgeWebView\Application\120.0.2210.91\EBWebView\x64\EmbeddedBrowserWebView.dll",
                      created[0])
        self.assertTrue(any(line.startswith("wv2 loaded http://127.0.0.1:") and "HTTP/1.1 200 OK" in line
                            for line in lines), lines)
        # Started without standard error: the log is in the cache folder.
        with open(os.path.join(winehost.local_app_data(), "Corvane", "OfflineDocs", "reader.log"), "rb") as f:
            self.assertIn(b" GET / 200 ", f.read())

    def test_without_a_runtime_the_reader_asks_for_it_and_leaves_nothing_behind(self):
        winehost.write_runtime_registry([], WORK)
        ours = os.path.join(winehost.local_app_data(), "Corvane")
        shutil.rmtree(ours, ignore_errors=True)
        process, _ = self.start()
        try:
            seen = subprocess.run([winehost.WINE, BOX_READER, "Corvane Offline Docs", "No"], env=winehost.start(),
                                  capture_output=True, timeout=90)
            self.assertEqual(seen.stdout.decode().strip(), f"text={QUESTION} buttons=Yes,No")
            self.assertEqual(process.wait(timeout=30), 0)
        finally:
            process.kill()
            process.communicate()
        self.assertFalse(os.path.exists(ours), "no folder and no log for a run that logged nothing")


if __name__ == "__main__":
    unittest.main()
