"""The Linux reader window as people use a reader, under Xvfb: the history, reload, find, zoom, print and full
screen keys and the mouse's side buttons; a download offered in a save dialog; the context menu without the
inspector; a second start handing over to the running reader. Most runs use gtk_composed, the window build
with a journal of what the window does ("window: ..." lines on standard error); screenshots go to
build/linux/tests/gtk-artifacts/."""

import http.client
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_window import WindowTest  # noqa: E402
from xwindow import GTK_COMPOSED, READER, SCREEN, Display, SessionBus, wait_until  # noqa: E402

FOUND_GREY = (230, 230, 230)  # WebKit's selection of the current match while the find bar has the keyboard


class ReaderTest(WindowTest):
    def composed(self, **how):
        reader = self.start(program=GTK_COMPOSED, before=["--"], **how)
        self.base = "http://127.0.0.1:%d" % self.port
        return reader

    def journal(self, reader, line, count=1, limit=20):
        """True once the journal holds the line (at least `count` times)."""
        return wait_until(lambda: reader.log().count("window: %s\n" % line) >= count, limit)

    def assertJournal(self, reader, line, count=1):
        self.assertTrue(self.journal(reader, line, count), "no %r (x%d) in the journal:\n%s" % (line, count, reader.log()))

    def handbook(self, reader):
        w = self.window(reader)
        self.assertJournal(reader, "loaded %s/en/docs/handbook/" % self.base)
        self.assertTrue(self.display.wait_for_site(w))
        return w


class KeysTest(ReaderTest):
    def test_history_reload_find_zoom_and_the_context_menu_by_keys_buttons_and_wheel(self):
        reader = self.composed()
        w = self.handbook(reader)
        handbook, faq = "loaded %s/en/docs/handbook/" % self.base, "loaded %s/en/docs/FAQ/" % self.base

        # The page's own keys still reach it: brand, Handbook, FAQ.
        self.display.keys(w, "Tab", "Tab", "Tab", "Return")
        self.assertJournal(reader, faq)
        steps = [
            (("alt+Left",), handbook, 2), (("alt+Right",), faq, 2),
            (("button 8",), handbook, 3), (("button 9",), faq, 3),
            (("F5",), faq, 4), (("ctrl+r",), faq, 5),
            (("alt+Left",), handbook, 4),
        ]
        for keys, line, count in steps:
            with self.subTest(keys):
                if keys[0].startswith("button"):
                    self.display.run("xdotool", "mousemove", "--window", str(w), "700", "500",
                                     "click", keys[0].split()[1])
                else:
                    self.display.keys(w, *keys)
                self.assertJournal(reader, line, count)
        self.assertTrue(self.display.wait_for_site(w))

        # Find: typing searches, Enter and F3 go on, with Shift back, wrapping around; Esc closes.
        self.display.keys(w, "ctrl+f")
        self.display.run("xdotool", "type", "--delay", "40", "offline")
        self.assertJournal(reader, 'find "offline": 1 of 6')
        for key, shown in [("Return", "2 of 6"), ("F3", "3 of 6"), ("shift+Return", "2 of 6"),
                           ("shift+F3", "1 of 6"), ("shift+F3", "6 of 6"), ("F3", "1 of 6"), ("Return", "2 of 6")]:
            count = reader.log().count('"offline": %s\n' % shown) + 1
            self.display.keys(w, key)
            self.assertJournal(reader, 'find "offline": ' + shown, count)
        time.sleep(0.3)
        self.display.screenshot("find-bar.png")
        self.display.run("xdotool", "type", "--delay", "40", "zzq")
        self.assertJournal(reader, 'find "offlinezzq": No match')
        self.display.keys(w, "Escape")
        self.assertJournal(reader, "find closed")
        # The keyboard is the page's again: the same three tabs lead to the FAQ.
        loads = reader.log().count("window: loaded ")
        self.display.keys(w, "Tab", "Tab", "Tab", "Return")
        self.assertTrue(wait_until(lambda: reader.log().count("window: loaded ") > loads), reader.log())

        # Zoom by keys and by Ctrl+wheel, kept beside the placement.
        self.display.run("xdotool", "mousemove", "--window", str(w), "700", "500")
        for action, factor in [("ctrl+plus", "1.1"), ("ctrl+equal", "1.25"), ("ctrl+minus", "1.1"), ("ctrl+0", "1"),
                               ("wheel up", "1.1"), ("wheel up", "1.25"), ("wheel down", "1.1"), ("wheel up", "1.25")]:
            count = reader.log().count("window: zoom %s\n" % factor) + 1
            if action.startswith("wheel"):
                self.display.run("xdotool", "keydown", "ctrl", "click", "4" if action.endswith("up") else "5",
                                 "keyup", "ctrl")
            else:
                self.display.keys(w, action)
            self.assertJournal(reader, "zoom " + factor, count)
        self.assertEqual(self.home.zoom_file.read_text(), "1.25\n")

        # No inspector in the context menu.
        self.display.run("xdotool", "mousemove", "--window", str(w), "700", "500", "click", "3")
        self.assertJournal(reader, "context menu without Inspect Element")
        self.display.run("xdotool", "key", "Escape")
        self.display.close_window(w)
        self.assertEqual(reader.finish(), 0, reader.log())

        # The next start opens at the kept zoom.
        again = self.composed(env={"CORVANE_DOCS_DEVTOOLS": "1"})
        w = self.handbook(again)
        self.assertJournal(again, "zoom 1.25")
        self.display.screenshot("zoomed-page.png")
        # With the developer tools asked for, the inspector is there.
        self.display.run("xdotool", "mousemove", "--window", str(w), "700", "500", "click", "3")
        self.assertJournal(again, "context menu with Inspect Element")
        self.display.run("xdotool", "key", "Escape")
        self.display.close_window(w)
        self.assertEqual(again.finish(), 0, again.log())


class DownloadTest(ReaderTest):
    def test_the_offline_kit_is_offered_in_a_save_dialog_in_the_download_folder_saved_and_a_failure_told(self):
        reader = self.composed()
        w = self.handbook(reader)
        kit = self.home.downloads / "corvane-offline-kit.zip"

        def click_the_kit_link():
            # Found with the find bar: the link's text is the only match, selected (in the colour of a selection
            # without the keyboard, which is in the find bar's field).
            self.display.keys(w, "ctrl+f")
            self.display.run("xdotool", "type", "Offline kit (ZIP)")
            self.assertJournal(reader, 'find "Offline kit (ZIP)": 1 of 1')
            page_width = self.display.geometry(w)[2] - 30  # the view's scroll bar has that grey too

            def settled():
                # The view may still be scrolling the match into sight, and on a busy machine a scroll can
                # pause for a while between two frames: the spot has to stay put for about a second.
                first = self.display.colour_spots(w, FOUND_GREY, left_of=page_width)
                for _ in range(3):
                    time.sleep(0.3)
                    if not first or self.display.colour_spots(w, FOUND_GREY, left_of=page_width) != first:
                        return None
                return first

            spots = wait_until(settled, 10, step=0.1)
            self.assertEqual(len(spots), 1, "not one selected match: %r\n%s" % (spots, reader.log()))
            self.display.click(w, *spots[0])

        def dialog():
            found = wait_until(lambda: self.display.windows("Save the download"), 20)
            self.assertTrue(found, reader.log())
            return found[0]

        # Declined: nothing is saved, nothing is told.
        click_the_kit_link()
        self.assertJournal(reader, "save dialog: corvane-offline-kit.zip")
        self.display.keys(dialog(), "Escape")
        self.assertTrue(wait_until(lambda: not self.display.windows("Save the download"), 10))
        self.display.keys(w, "Escape")
        # Accepted in the download folder with the site's name.
        click_the_kit_link()
        self.assertJournal(reader, "save dialog: corvane-offline-kit.zip", 2)
        box = dialog()
        time.sleep(0.5)
        self.display.screenshot("save-dialog.png")
        self.display.keys(box, "Return")
        self.assertJournal(reader, "Saved: %s" % kit)
        self.assertNotIn("Download failed", reader.log())
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/en/zip/corvane-offline-kit.zip/")
        res = conn.getresponse()
        self.assertEqual((res.status, res.getheader("Content-Type")), (200, "application/zip"))
        self.assertEqual(kit.read_bytes(), res.read())
        conn.close()
        self.assertEqual(os.listdir(self.home.downloads), [kit.name])
        self.display.keys(w, "Escape")
        time.sleep(0.5)
        self.display.screenshot("download-saved.png")
        # A file that cannot be written (procfs takes no new files, not even root's): told in the window.
        click_the_kit_link()
        self.assertJournal(reader, "save dialog: corvane-offline-kit.zip", 3)
        box = dialog()
        self.display.keys(box, "ctrl+a")
        self.display.run("xdotool", "type", "/proc/kit.zip")
        self.display.keys(box, "Return")
        self.assertTrue(wait_until(lambda: "window: Download failed: corvane-offline-kit.zip: " in reader.log()),
                        reader.log())
        self.assertIn("/proc/kit.zip", reader.log().split("Download failed: ", 1)[1])
        self.display.close_window(w)
        self.assertEqual(reader.finish(), 0, reader.log())


class WithWindowManagerTest(ReaderTest):
    def setUp(self):
        super().setUp()
        self.display.stop()
        self.display = Display(window_manager=True)

    def test_full_screen_and_the_print_dialog(self):
        reader = self.composed()
        w = self.handbook(reader)
        before = self.display.geometry(w)
        self.display.keys(w, "F11")
        self.assertJournal(reader, "full screen")
        self.assertEqual(wait_until(lambda: self.display.geometry(w) == (0, 0) + SCREEN, 10) and
                         self.display.geometry(w), (0, 0) + SCREEN)
        self.display.keys(w, "Escape")
        self.assertJournal(reader, "full screen left")
        self.assertTrue(wait_until(lambda: self.display.geometry(w) == before, 10), (before, self.display.geometry(w)))

        self.display.keys(w, "ctrl+p")
        self.assertJournal(reader, "print dialog")
        printing = wait_until(lambda: self.display.windows("Print"), 20)
        self.assertTrue(printing, reader.log())
        time.sleep(1)
        self.display.screenshot("print-dialog.png")
        self.display.keys(printing[0], "Escape")
        self.assertTrue(wait_until(lambda: not self.display.windows("Print"), 10))
        self.assertEqual(self.display.windows(), [w])
        self.display.close_window(w)
        self.assertEqual(reader.finish(), 0, reader.log())

    def test_a_second_start_on_the_display_raises_the_running_window_and_ends_with_0(self):
        bus = SessionBus()
        self.addCleanup(bus.stop)
        on_bus = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
        first = self.composed(env=on_bus)
        w = self.handbook(first)
        self.display.run("xdotool", "windowminimize", "--sync", str(w))
        self.assertTrue(wait_until(lambda: not self.display.windows(), 10))

        second = self.start(env=on_bus)  # the shipped program
        self.assertEqual(second.finish(), 0, second.log())
        self.assertIn("The reader is already running", second.log())
        self.assertNotIn("GET ", second.log())  # it served nothing
        self.assertJournal(first, "raised by a second start")
        self.assertTrue(wait_until(lambda: self.display.windows() == [w], 10), self.display.windows())
        self.assertTrue(wait_until(lambda: self.display.active_window() == w, 10))
        # On another display of the same user (the same bus) a reader of its own.
        other = Display()
        self.addCleanup(other.stop)
        elsewhere = self.start(env=dict(on_bus, DISPLAY=other.name))
        self.assertTrue(wait_until(lambda: len(other.windows()) == 1, 30), elsewhere.log())
        self.assertIsNone(elsewhere.proc.poll())
        self.assertEqual(self.display.windows(), [w])
        elsewhere.stop()
        self.display.close_window(w)
        self.assertEqual(first.finish(), 0, first.log())

        # Without a session bus each start is on its own, as before: a second window on another port.
        alone = [self.start(), self.start()]
        self.assertTrue(wait_until(lambda: len(self.display.windows()) == 2, 30), [p.log() for p in alone])
        for p in alone:
            p.wait_for_log("GET /en/docs/handbook/ 200")


if __name__ == "__main__":
    unittest.main()
