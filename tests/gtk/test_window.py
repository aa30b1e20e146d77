"""The Linux reader window under Xvfb: the real reader on its carried site and on a stored package, driven
with clicks and keys; its placement; its navigation policy with a stand-in default handler; the language
route; the headless fall-back; the failure box. Screenshots go to build/linux/tests/gtk-artifacts/."""

import http.client
import http.server
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from xwindow import (BUILD_DIR, GTK_COMPOSED, READER, SCREEN, TITLE, Display, Home, Program,  # noqa: E402
                     free_port, wait_until)

PUBLISH = BUILD_DIR / "tools" / "publish" / "publish"
PACKAGE_VERSION = "20270101000000"
DEFAULT_FRAME = (64, 51, 1152, 921)  # 1680 by 1100 capped at nine tenths of 1280 by 1024, centred


def get(port, path, headers=None, method="GET", body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read().decode("utf-8", "replace")
    finally:
        conn.close()


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = Home(self.tmp.name)
        self.display = Display()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        self.display.stop()
        self.tmp.cleanup()

    def start(self, *flags, program=READER, display=True, lang="en_US.UTF-8", before=(), env=None):
        self.port = free_port()
        env = dict(self.home.env(self.display if display else None, lang), **(env or {}))
        p = Program([program, *before, "-port=%d" % self.port, *flags], env)
        self.programs.append(p)
        return p

    def window(self, program, limit=30):
        found = wait_until(lambda: self.display.windows() or program.proc.poll() is not None, limit)
        windows = self.display.windows()
        self.assertEqual(len(windows), 1, "one reader window: %r\n%s" % (found, program.log()))
        return windows[0]

    def frame_is(self, window, frame):
        """The window's frame once it is the given one, or as it is after 10 seconds."""
        wait_until(lambda: self.display.geometry(window) == frame, 10)
        return self.display.geometry(window)


class CarriedSiteTest(WindowTest):
    def test_the_handbook_in_the_window_and_the_placement_kept_for_the_next_start(self):
        reader = self.start()
        w = self.window(reader)
        self.assertEqual(self.frame_is(w, DEFAULT_FRAME), DEFAULT_FRAME)
        # The home page sends the view on to the handbook of the system language.
        reader.wait_for_log("GET /en/docs/handbook/ 200")
        reader.wait_for_log("GET /en/assets/images/offline-reading-")
        self.assertTrue(self.display.wait_for_site(w))
        self.display.screenshot("handbook-en.png")

        self.display.run("xdotool", "windowmove", str(w), "100", "80")
        self.display.run("xdotool", "windowsize", str(w), "900", "600")
        self.assertEqual(self.frame_is(w, (100, 80, 900, 600)), (100, 80, 900, 600))
        self.display.close_window(w)
        self.assertEqual(reader.finish(), 0, reader.log())
        self.assertEqual(self.home.placement_file.read_text(),
                         "monitor screen\nx 100\ny 80\nwidth 900\nheight 600\nscale 1\nmaximized 0\n")
        self.assertEqual(oct(self.home.placement_file.parent.stat().st_mode & 0o777), "0o700")
        self.assertEqual(os.listdir(self.home.placement_file.parent), ["window-placement"])

        again = self.start()
        w = self.window(again)
        self.assertEqual(self.frame_is(w, (100, 80, 900, 600)), (100, 80, 900, 600))
        # The end of the session closes the window as the user would, the placement saved again.
        self.display.run("xdotool", "windowmove", str(w), "120", "90")
        self.frame_is(w, (120, 90, 900, 600))
        again.proc.send_signal(signal.SIGTERM)
        self.assertEqual(again.finish(), 0, again.log())
        self.assertIn("x 120\ny 90\n", self.home.placement_file.read_text())

    def test_a_taken_port_moves_the_window_to_one_of_the_systems_choosing(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        reader = self.start("-port=%d" % holder.getsockname()[1])
        self.window(reader)
        reader.wait_for_log("GET /en/docs/handbook/ 200")  # served on the port the system chose

    def test_the_title_is_chinese_for_a_chinese_locale_and_the_class_and_icon_are_the_applications(self):
        reader = self.start(lang="zh_TW.UTF-8")
        # Found by its class: without the zh_TW locale installed GTK sets only the UTF-8 title, which this
        # xdotool does not search.
        by_class = lambda: self.display.run("xdotool", "search", "--onlyvisible", "--class",  # noqa: E731
                                            "^com\\.corvane\\.OfflineDocs$", check=False).split()
        self.assertTrue(wait_until(by_class), reader.log())
        w = by_class()[0]
        self.assertEqual(self.display.run("xprop", "-id", str(w), "_NET_WM_NAME").strip(),
                         '_NET_WM_NAME(UTF8_STRING) = "Corvane 离线文档"')
        self.assertEqual(self.display.run("xprop", "-id", str(w), "WM_CLASS").strip(),
                         'WM_CLASS(STRING) = "com.corvane.OfflineDocs", "com.corvane.OfflineDocs"')
        # The icon in every size of the drawing of the Windows icon.
        icon = self.display.run("xprop", "-id", str(w), "-len", "10000000", "_NET_WM_ICON")
        self.assertEqual(sorted(int(n) for n in re.findall(r"Icon \((\d+) x \1\):", icon)),
                         [16, 24, 32, 48, 64, 128, 256])
        reader.wait_for_log("GET /zh-Hant/docs/handbook/ 200")  # and the system language is zh-TW

    def test_a_saved_placement_is_checked_before_it_is_used(self):
        def record(monitor="screen", x=100, y=80, width=900, height=600, scale=1, maximized=0):
            return "monitor %s\nx %d\ny %d\nwidth %d\nheight %d\nscale %d\nmaximized %d\n" % (
                monitor, x, y, width, height, scale, maximized)

        width, height = SCREEN
        cases = [
            ("not a record", "garbage\n", DEFAULT_FRAME),
            ("empty file", "", DEFAULT_FRAME),
            ("a line short", record().rsplit("maximized", 1)[0], DEFAULT_FRAME),
            ("width out of range", record(width=131073), DEFAULT_FRAME),
            ("height of zero", record(height=0), DEFAULT_FRAME),
            ("scale of zero", record(scale=0), DEFAULT_FRAME),
            ("monitor gone: the saved size, centred", record(monitor="HDMI-A-9"),
             ((width - 900) // 2, (height - 600) // 2, 900, 600)),
            ("monitor name in other letter case", record(monitor="SCREEN"), (100, 80, 900, 600)),
            ("too far right: right edge on the work area's", record(x=5000), (width - 900, 80, 900, 600)),
            ("negative position becomes 0", record(x=-300, y=-20), (0, 0, 900, 600)),
            ("larger than the work area", record(width=3000, height=2000), (0, 0, width, height)),
            ("saved at scale 2: the same physical size", record(x=50, y=40, width=450, height=300, scale=2),
             (100, 80, 900, 600)),
        ]
        self.home.placement_file.parent.mkdir(parents=True)
        for name, text, frame in cases:
            with self.subTest(name):
                self.home.placement_file.write_text(text)
                reader = self.start()
                w = self.window(reader)
                self.assertEqual(self.frame_is(w, frame), frame)
                reader.stop()
                wait_until(lambda: not self.display.windows(), 10)

    def test_the_language_menu_stores_the_choice_and_the_next_start_opens_in_it(self):
        # Keyboard: brand, Handbook, FAQ, Search, then the language menu; open it and go down to Deutsch. On a
        # loaded machine keys can come before the page takes them: then once more with a fresh start.
        for attempt in range(2):
            reader = self.start()
            w = self.window(reader)
            reader.wait_for_log("GET /en/docs/handbook/ 200")
            reader.wait_for_log("GET /en/assets/js/main.")  # the menu's script, which stores the choice
            self.assertTrue(self.display.wait_for_site(w))
            time.sleep(0.5)
            self.display.keys(w, *["Tab"] * 5, "Return")
            self.display.keys(w, *["Tab"] * 11, "Return")
            if attempt == 1 or wait_until(lambda: "GET /de/docs/handbook/ 200" in reader.log(), 15):
                break
            reader.stop()
            wait_until(lambda: not self.display.windows(), 10)
        reader.wait_for_log("GET /de/docs/handbook/ 200")
        self.assertEqual(wait_until(lambda: self.home.language_file.exists() and self.home.language_file.read_text()),
                         "de")
        status, headers, body = get(self.port, "/__crv_docs_locale",
                                    {"Host": "127.0.0.1:%d" % self.port, "X-Corvane-Docs": "language"})
        self.assertEqual((status, body), (200, '{"selected":"de","system":"en-US"}\n'))
        self.display.close_window(w)
        self.assertEqual(reader.finish(), 0)

        # A fresh web view (its stored data gone): only the reader's language file can tell it German.
        subprocess.run(["rm", "-rf", str(self.home.cache / "Corvane" / "OfflineDocs" / "WebKit")], check=True)
        again = self.start()
        w = self.window(again)
        again.wait_for_log("GET /de/docs/handbook/ 200")
        again.wait_for_log("GET /de/assets/images/")
        self.assertTrue(self.display.wait_for_site(w))
        self.display.screenshot("handbook-de-second-start.png")


class HeadlessTest(WindowTest):
    def reader_without_its_library(self, folder, library=None):
        """The reader linked (not copied) into a folder of its own below the build folder, with `library` as
        the window library beside it (none when None)."""
        root = pathlib.Path(tempfile.mkdtemp(prefix="corvane-nolib-", dir=BUILD_DIR))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(root)], check=True)
        (root / folder).mkdir(parents=True)
        program = root / folder / "reader"
        os.link(READER, program)
        if library is not None:
            (root / folder / "reader-window.so").write_bytes(library)
        return str(program)

    def test_without_a_display_or_with_open_false_the_reader_serves_headless_with_the_update_layer(self):
        # A window library that is missing or cannot be loaded: one line naming the file and the loader's
        # reason, then the same headless serving as without a display, though a display is there.
        missing = "The reader window could not be loaded: the reader runs as a local server without it: "
        cases = [
            ("no display", dict(display=False), ["No display could be opened"]),
            ("no display, Chinese dialogs", dict(display=False, lang="zh_CN.UTF-8"), ["无法打开显示"]),
            ("-open=false", dict(flags=["-open=false"]), []),
            ("window library missing", dict(program=("build",)),
             [missing, "build/reader-window.so: cannot open shared object file: No such file or directory\n"]),
            ("window library missing, Chinese", dict(program=("build",), lang="zh_CN.UTF-8"),
             ["无法加载阅读窗口，离线文档仅作为本地服务运行：", "build/reader-window.so: cannot open shared object"]),
            ("window library not a library", dict(program=("build", b"not a library\n" * 16)),
             [missing, "build/reader-window.so: invalid ELF header\n"]),
            ("installed program, window library missing", dict(program=("usr/bin",)),
             [missing, "/usr/lib/", "/corvane-offline-docs/reader-window.so: cannot open shared object file"]),
        ]
        for name, how, notices in cases:
            with self.subTest(name):
                program = self.reader_without_its_library(*how["program"]) if "program" in how else READER
                reader = self.start(*how.get("flags", []), program=program, display=how.get("display", True),
                                    lang=how.get("lang", "en_US.UTF-8"))
                reader.wait_for_log("离线文档已就绪: http://127.0.0.1:%d" % self.port)
                for notice in notices:
                    self.assertIn(notice, reader.log())
                if "program" in how:
                    self.assertEqual(sum("reader-window.so" in line for line in reader.lines), 1, reader.log())
                self.assertEqual(self.display.windows(), [])
                status, _, body = get(self.port, "/")
                self.assertEqual(status, 200)
                # The update layer answers its routes; the language route exists only in window mode.
                status, headers, _ = get(self.port, "/__crv_docs_update/check", method="POST")
                self.assertEqual((status, headers.get("Cache-Control")), (403, "no-store"))
                status, headers, body = get(self.port, "/__crv_docs_locale",
                                            {"Host": "127.0.0.1:%d" % self.port, "X-Corvane-Docs": "language"})
                self.assertEqual(status, 200)
                self.assertIn("<html", body.lower())
                self.assertEqual(self.home.handled(), [])
                reader.proc.send_signal(signal.SIGINT)
                self.assertEqual(reader.finish(), 0)


class FailureTest(WindowTest):
    def test_a_failure_before_the_window_is_shown_in_a_box_and_ends_the_program(self):
        blocker = pathlib.Path(self.tmp.name) / "a-file"
        blocker.write_text("")
        cases = [
            ("cache folder cannot be made", dict(env={"XDG_CACHE_HOME": str(blocker / "cache")}), "a-file"),
            ("address cannot be listened on", dict(flags=["-host=256.0.0.1"]), "256.0.0.1"),
        ]
        for name, how, text in cases:
            with self.subTest(name):
                reader = self.start(*how.get("flags", []), env=how.get("env"))
                box = self.window(reader)
                self.assertIsNone(reader.proc.poll())
                reader.wait_for_log(text)
                self.display.keys(box, "Return")
                self.assertEqual(reader.finish(), 0, reader.log())
                self.assertEqual(self.display.windows(), [])


    def test_the_pages_process_ending_reloads_the_page_once_and_twice_in_a_minute_ends_the_program(self):
        reader = self.start(program=GTK_COMPOSED, before=["--"])  # its journal tells the page's loads
        main = self.window(reader)
        reader.wait_for_log("GET /en/docs/handbook/ 200")
        self.assertTrue(self.display.wait_for_site(main))

        def kill_pages():
            pages = subprocess.run(["pgrep", "-P", str(reader.proc.pid), "WebKitWebProces"], capture_output=True,
                                   encoding="utf-8").stdout.split()
            self.assertTrue(pages, "no page process below the reader")
            for pid in pages:
                os.kill(int(pid), signal.SIGKILL)

        # The first end: the page comes back in a new process; no box.
        reader.wait_for_log("window: loaded http://127.0.0.1:%d/en/docs/handbook/\n" % self.port)
        kill_pages()
        reader.wait_for_log("window: page process ended: reloading\n")
        loaded = "window: loaded http://127.0.0.1:%d/en/docs/handbook/\n" % self.port
        self.assertTrue(wait_until(lambda: loaded in reader.log().split("reloading\n", 1)[1]), reader.log())
        self.assertTrue(self.display.wait_for_site(main))
        self.assertEqual(self.display.windows(), [main])
        self.display.screenshot("reloaded-after-crash.png")
        # The second within a minute: the failure box.
        kill_pages()
        self.assertTrue(wait_until(lambda: len(self.display.windows()) == 2), "no failure box")
        box = [w for w in self.display.windows() if w != main][0]
        reader.wait_for_log("Could not open the reader. The page's process ended unexpectedly.")
        self.display.keys(box, "Return")
        self.assertEqual(reader.finish(), 0, reader.log())
        self.assertFalse(self.home.placement_file.exists())  # a failure does not save the placement


def write_policy_site(root, beacon_port):
    """A package site whose pages are one column of 60-pixel-high targets and report each load."""
    targets = [
        ('a href="/docs/local.html"', "local page"),
        ('a href="https://outside.example/clicked"', "outside"),
        ('a href="/docs/blank.html" target="_blank"', "new window, inside"),
        ('a href="mailto:reader@outside.example"', "mail"),
        ('a href="https://outside.example/blank" target="_blank"', "new window, outside"),
        ('a href="ftp://outside.example/file"', "ftp"),
        ('a href="about:blank"', "about:blank"),
        ('a href="/docs/script.html"', "script page"),
        ('button onclick="beacon(\'where \' + location.pathname)"', "where"),
    ]
    body = "".join("<%s>%s</%s>\n" % (tag, label, tag.split()[0]) for tag, label in targets)
    page = ("<!doctype html><meta charset=utf-8><title>policy</title>\n"
            "<style>body{margin:0} a,button{display:block;box-sizing:border-box;height:60px;width:100%;"
            "margin:0;border:0;padding:0;font:20px sans-serif;text-align:left}</style>\n" + body +
            "<script>function beacon(m){new Image().src='http://127.0.0.1:%d/b?'+encodeURIComponent(m)}\n"
            "beacon('load ' + location.pathname)</script>" % beacon_port + "EXTRA\n")
    script = ("<script>setTimeout(function(){window.open('https://outside.example/popup');"
              "location.href='https://outside.example/script'},300);"
              "setTimeout(function(){beacon('still ' + location.pathname)},2000)</script>")
    files = {
        "index.html": page.replace("EXTRA", ""),
        "docs/local.html": page.replace("EXTRA", ""),
        "docs/blank.html": page.replace("EXTRA", ""),
        "docs/script.html": page.replace("EXTRA", script),
        "docs/handbook/index.html": "<p>handbook</p>",
        "search-index.json": "[]",
        "updates/index.html": "<p>updates</p>",
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class Beacons(http.server.ThreadingHTTPServer):
    """Records the messages of the test pages' beacons."""

    def __init__(self):
        self.messages = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.messages.append(urllib.parse.unquote(self.path.split("?", 1)[1]))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class NavigationPolicyTest(WindowTest):
    def test_the_view_keeps_to_the_site_and_hands_the_users_outside_links_to_the_default_handler(self):
        beacons = Beacons()
        self.addCleanup(beacons.server_close)
        self.addCleanup(beacons.shutdown)
        site = pathlib.Path(self.tmp.name) / "site"
        write_policy_site(site, beacons.server_address[1])
        remote = pathlib.Path(self.tmp.name) / "remote"
        subprocess.run([str(PUBLISH), "-site", str(site), "-version", PACKAGE_VERSION, "-out", str(remote)],
                       check=True, capture_output=True)
        store = self.home.cache / "Corvane" / "OfflineDocs" / "content-v1"
        store.mkdir(parents=True)
        with open(store / (PACKAGE_VERSION + ".zip"), "wb") as out:
            subprocess.run(["xz", "-dc", str(remote / (PACKAGE_VERSION + ".zip.xz"))], stdout=out, check=True)

        reader = self.start()
        w = self.window(reader)
        seen = lambda m: wait_until(lambda: m in beacons.messages, 20)  # noqa: E731
        handled = lambda n: wait_until(lambda: len(self.home.handled()) >= n, 10)  # noqa: E731

        def click(row):
            self.display.click(w, 300, 60 * row + 30)

        def where():
            beacons.messages.clear()
            click(8)
            self.assertTrue(wait_until(lambda: any(m.startswith("where ") for m in beacons.messages)), beacons.messages)
            return [m for m in beacons.messages if m.startswith("where ")][0][len("where "):]

        self.assertTrue(seen("load /"), (beacons.messages, reader.log()))
        time.sleep(0.5)
        click(0)  # a local link: followed in the view
        self.assertTrue(seen("load /docs/local.html"), beacons.messages)
        click(1)  # an outside link: the default handler gets it, the view stays
        self.assertTrue(handled(1))
        self.assertEqual(where(), "/docs/local.html")
        click(2)  # a new window into the site: the same view loads it
        self.assertTrue(seen("load /docs/blank.html"), beacons.messages)
        self.assertEqual(len(self.display.windows()), 1)
        click(3)  # mailto
        self.assertTrue(handled(2))
        click(4)  # a new window to another site: the default handler
        self.assertTrue(handled(3))
        click(5)  # ftp and about:blank: cancelled and dropped
        click(6)
        self.assertEqual(where(), "/docs/blank.html")
        click(7)  # a page whose script goes to another site and asks for a window there: nothing happens
        self.assertTrue(seen("load /docs/script.html"), beacons.messages)
        self.assertTrue(seen("still /docs/script.html"), beacons.messages)

        self.assertEqual(self.home.handled(), ["https://outside.example/clicked", "mailto:reader@outside.example",
                                               "https://outside.example/blank"])
        self.assertEqual(len(self.display.windows()), 1)
        self.display.close_window(w)
        self.assertEqual(reader.finish(), 0)


if __name__ == "__main__":
    unittest.main()
