"""The carried site's update page in the Linux window, driven with the keyboard, against a local HTTPS
distribution server fed by the publishing tool: a check, a streamed install, and the handbook from the new
package. gtk_composed is the window build with the update layer pointed at that server."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from xwindow import BUILD_DIR, GTK_COMPOSED, SITE_COLOUR, SOURCE_DIR, Display, Home, Program, free_port, wait_until  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import https_server  # noqa: E402
from test_window import get  # noqa: E402

PUBLISH = BUILD_DIR / "tools" / "publish" / "publish"
BUILT_IN = "20261118225453"
NEWER = "20261201000000"  # not ahead of the clock: installs refuse that


def write_site(root):
    files = {
        "index.html": "<p>home %s</p>" % NEWER,
        "docs/handbook/index.html": "<p>handbook %s</p>" % NEWER,
        "en/docs/handbook/index.html": "<!doctype html><title>Handbook</title><h1>Handbook %s</h1>" % NEWER,
        "search-index.json": "[]",
        "updates/index.html": "<p>updates</p>",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (root / "en" / "docs" / "blob.bin").write_bytes(os.urandom(3 << 20))  # does not compress: a download to watch


class UpdateInTheWindowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = pathlib.Path(self.tmp.name)
        self.home = Home(self.folder / "home")
        self.remote = self.folder / "remote"
        (self.remote / "v1").mkdir(parents=True)
        self.server, self.ca = https_server.start(str(self.remote), str(self.folder))
        self.display = Display()
        self.store = self.folder / "store"

    def tearDown(self):
        self.reader.stop()
        self.display.stop()
        self.server.shutdown()
        self.server.server_close()
        self.tmp.cleanup()

    def requested(self, path):
        try:
            return path in (self.remote / "requests.log").read_text().split()
        except FileNotFoundError:
            return False

    def press_button(self, window):
        at = wait_until(lambda: self.display.find_colour(window, SITE_COLOUR, below=80), 10)
        self.assertIsNotNone(at, "no button on the page")
        self.display.click(window, *at)

    def test_the_update_page_checks_installs_and_the_handbook_comes_from_the_new_package(self):
        write_site(self.folder / "site")
        subprocess.run([str(PUBLISH), "-site", str(self.folder / "site"), "-version", NEWER, "-out",
                        str(self.remote / "v1")], check=True, capture_output=True)
        package = "/v1/%s.zip.xz" % NEWER
        # About three seconds of download, so that the page can be seen mid-install.
        (self.remote / "routes.json").write_text(json.dumps({package: {"chunk": 65536, "chunkDelay": 0.06}}))

        port = free_port()
        self.reader = Program([GTK_COMPOSED, "-store", str(self.store), "-base",
                               "https://127.0.0.1:%d/v1/" % self.server.port, "-ca", self.ca, "--", "-port=%d" % port],
                              self.home.env(self.display))
        self.assertTrue(wait_until(self.display.windows), self.reader.log())
        w = self.display.windows()[0]
        self.reader.wait_for_log("GET /en/docs/handbook/ 200")
        self.assertTrue(self.display.wait_for_site(w))
        # "Documentation updates", the framed link at the right of the navigation bar, found by its colour.
        _, _, width, _ = self.display.geometry(w)
        for _ in range(3):
            at = self.display.find_colour(w, SITE_COLOUR, above=80, right_of=width * 2 // 3)
            self.assertIsNotNone(at, "no updates link")
            self.display.click(w, *at)
            if wait_until(lambda: "GET /en/updates/ 200" in self.reader.log(), 10):
                break
        self.reader.wait_for_log("GET /en/updates/ 200")
        time.sleep(1.0)
        # The page's button, found by its colour below the navigation bar: check, then install.
        # A check may be asked again: a click that came before the page's script was ready did nothing.
        for _ in range(3):
            self.press_button(w)
            if wait_until(lambda: self.requested("/v1/latest.json"), 5):
                break
        self.assertTrue(self.requested("/v1/latest.json"), self.reader.log())
        time.sleep(1.0)
        self.display.screenshot("update-available.png")
        self.press_button(w)
        self.assertTrue(wait_until(lambda: self.requested(package)))
        time.sleep(1.2)
        self.display.screenshot("update-installing.png")
        self.assertTrue(wait_until(lambda: (self.store / (NEWER + ".zip")).exists(), 60), self.reader.log())
        time.sleep(1.0)
        self.display.screenshot("update-done.png")

        status, headers, body = get(port, "/en/docs/handbook/")
        self.assertEqual((status, headers.get("ETag")), (200, '"docs-%s"' % NEWER))
        self.assertIn("Handbook " + NEWER, body)
        self.assertEqual(sorted(os.listdir(self.store)), [NEWER + ".zip"])
        self.assertNotIn("文档更新失败", self.reader.log())

        # The page's link to the handbook, in the window.
        self.display.keys(w, "Tab", "Return")
        time.sleep(1.5)
        self.display.screenshot("update-then-handbook.png")
        self.display.close_window(w)
        self.assertEqual(self.reader.finish(), 0, self.reader.log())


if __name__ == "__main__":
    unittest.main()
