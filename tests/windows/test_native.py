"""The reader's Win32 window code under Wine, driven as window mode drives it (tests/windows/native_driver.cpp),
with the WebView2 loader double beside it: the runtime check and its dialogs, the system language, the chain
from the environment to the first page with a failure at each step, the navigation and new-window policies,
late completions, the view's settings, its recovery from failed runtime processes, the view hidden while
minimised, the window's placement and the view's zoom in the registry, and the title bar's theme."""

import os
import struct
import unittest

import winehost

DRIVER = os.environ.get("NATIVE_DRIVER", "")
DOUBLE = os.environ.get("WV2_DOUBLE", "")
DOUBLE_ONE_EXPORT = os.environ.get("WV2_DOUBLE_ONE_EXPORT", "")
WORK = os.environ.get("WINDOWS_TEST_WORK") or None
START = "http://127.0.0.1:46173/"
# The build setting; by default the runtime's installer.
PAGE = os.environ.get("RUNTIME_DOWNLOAD_PAGE") or "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

LOADER_TEXT = "Extract the entire archive, keeping WebView2Loader.dll beside the reader."
QUESTION_TEXT = ("Microsoft Edge WebView2 Runtime is required to read the offline docs.\\n\\nDownload it from "
                 "Microsoft? After installing it, open the reader again.")


def setUpModule():
    if not (DRIVER and DOUBLE and DOUBLE_ONE_EXPORT):
        raise unittest.SkipTest("NATIVE_DRIVER, WV2_DOUBLE and WV2_DOUBLE_ONE_EXPORT name the programs")
    if WORK:
        os.makedirs(WORK, exist_ok=True)
    winehost.start()


def tearDownModule():
    winehost.stop()


def drive(script="", loader=DOUBLE, args=(START, r"C:\users\Public\WebView2"), env=None):
    return winehost.run(DRIVER, args, loader=loader, script=script, extra_env=env, work_root=WORK)


def failure_box(code, owner="reader"):
    return (f"box owner={owner} flags=0x00000010 title=Corvane Offline Docs "
            f"text=Could not open the reader. {code}")


def record(device="\\\\.\\DISPLAY1", x=0, y=0, width=800, height=600, dpi=96, maximized=0, size=88):
    name = device.encode("utf-16-le")[:64].ljust(64, b"\0")
    data = name + struct.pack("<6i", x, y, width, height, dpi, maximized)
    return data[:size].ljust(size, b"\0")


def unpack(data):
    device = data[:64].decode("utf-16-le").split("\0")[0]
    return (device, *struct.unpack("<6i", data[64:88]))


class RuntimeCheck(unittest.TestCase):
    def test_missing_or_incomplete_loader_gives_the_loader_box_and_no_version_query(self):
        for loader in (None, DOUBLE_ONE_EXPORT):
            with self.subTest(loader=loader):
                r = drive(loader=loader)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.boxes(), [f"box owner=none flags=0x00000010 title=Corvane Offline Docs "
                                             f"text={LOADER_TEXT}"])
                self.assertEqual(r.lines("wv2 "), [])
                self.assertIn("driver runtimeReady=0", r.journal)

    def test_a_runtime_that_is_absent_or_unusable_gives_the_question(self):
        for script in ("fail.version=80070002", "version=", "version=0.0.0.0", "version=120.0.x", "version=1,2",
                       "version= beta", "version=0.0.0.0 beta", "version=120.0.x beta"):
            with self.subTest(script=script):
                r = drive(script)
                self.assertEqual(r.boxes(), [f"box owner=none flags=0x00000144 title=Corvane Offline Docs "
                                             f"text={QUESTION_TEXT}"])
                self.assertEqual(r.shells(), [])  # answered No
                self.assertIn("driver runtimeReady=0", r.journal)

    def test_another_failure_of_the_version_query_is_the_failure_box(self):
        r = drive("fail.version=80004005")
        self.assertEqual(r.boxes(), [failure_box("0x80004005", owner="none")])
        self.assertIn("driver runtimeReady=0", r.journal)

    def test_yes_opens_the_download_page_and_a_failed_start_shows_its_address(self):
        r = drive("version=", env={"CORVANE_TEST_ANSWER": "yes"})
        self.assertEqual(r.shells(), [f"shell owner=none verb=open file={PAGE} parameters=(null) folder=(null) show=1"])
        # Before the window exists, COM is set up for the call (shell handlers may be COM objects).
        self.assertEqual(r.lines("com "), ["com apartment=sta"])
        self.assertEqual(len(r.boxes()), 1)

        r = drive("version=", env={"CORVANE_TEST_ANSWER": "yes", "CORVANE_TEST_SHELL_RESULT": "32"})
        self.assertEqual(len(r.shells()), 1)
        self.assertEqual(r.boxes()[1], "box owner=none flags=0x00000010 title=Corvane Offline Docs "
                                       f"text=Open this link in your browser:\\n{PAGE}")
        self.assertIn("driver runtimeReady=0", r.journal)

    def test_a_usable_runtime_passes_silently(self):
        # A preview channel's version names the channel after the number.
        for version in ("120.0.2210.91", "120.0.2210.91 beta", "122.0.2300.0 canary"):
            with self.subTest(version=version):
                r = drive(f"version={version};close")
                self.assertEqual(r.boxes(), [])
                self.assertIn("driver runtimeReady=1", r.journal)
                self.assertIn("wv2 GetAvailableCoreWebView2BrowserVersionString folder=(null) -> 0x00000000", r.journal)


class Language(unittest.TestCase):
    def test_chinese_interfaces_get_chinese_dialogs_and_the_first_preferred_language(self):
        cases = [("zh_CN.UTF-8", "zh-CN", True), ("zh_TW.UTF-8", "zh-TW", True), ("de_DE.UTF-8", "de-DE", False)]
        for locale, tag, chinese in cases:
            with self.subTest(locale=locale):
                r = drive("fail.createEnvironment=80004005", env={"LANG": locale, "LC_ALL": locale})
                self.assertIn(f"driver language={tag}", r.journal)
                box = r.boxes()[0]
                if chinese:
                    self.assertEqual(box, "box owner=reader flags=0x00000010 title=Corvane 离线文档 "
                                          "text=无法打开阅读窗口。0x80004005")
                else:
                    self.assertEqual(box, failure_box("0x80004005"))

    def test_the_error_box_shows_the_text_as_given(self):
        r = drive(args=("-error",))
        self.assertEqual(r.boxes(), ["box owner=none flags=0x00000010 title=Corvane Offline Docs "
                                     "text=listen tcp 127.0.0.1:80: 访问被拒绝"])


class Chain(unittest.TestCase):
    def test_the_first_page_is_requested_in_order(self):
        r = drive("close")
        calls = [line for line in r.lines("wv2 ") if not line.startswith("wv2 qi") and "reader window" not in line]
        expected = [
            r"wv2 CreateCoreWebView2EnvironmentWithOptions folder=(null) data=C:\users\Public\WebView2 options=null",
            "wv2 Environment.CreateCoreWebView2Controller reader",
            "wv2 Controller.get_CoreWebView2",
            "wv2 WebView.add_NavigationStarting",
            "wv2 WebView.add_NewWindowRequested",
            "wv2 Controller.put_Bounds 0,0,",
            f"wv2 WebView.Navigate {START}",
            "wv2 Controller.MoveFocus 0",
            f"wv2 event NavigationStarting {START} user=0",
        ]
        at = 0
        for step in expected:
            found = next((i for i in range(at, len(calls)) if calls[i].startswith(step)), -1)
            self.assertGreaterEqual(found, 0, f"{step!r} missing after {calls[at - 1] if at else 'the start'}")
            at = found + 1
        self.assertIn("driver window returned", r.journal)
        self.assertIn("wv2 Controller.Close", r.journal)

    def test_handler_objects_answer_their_interfaces_and_the_runtime_holds_the_only_reference(self):
        r = drive("close")
        probes = r.lines("wv2 qi")
        self.assertEqual(len(probes), 3)  # environment, controller, navigation handlers
        for line in probes:
            self.assertTrue(line.startswith("wv2 qi unknown=0x00000000 own=0x00000000 other=0x80004002 cleared "
                                            "null=0x80004003"), line)
        refs = [line for line in r.journal if "host-refs=" in line]
        self.assertTrue(refs)
        for line in refs:
            self.assertTrue(line.endswith("host-refs=0"), line)

    def test_a_failure_at_each_step_ends_in_the_failure_box_and_the_window_closes(self):
        cases = [
            ("fail.createEnvironment=80070005", "0x80070005", None),
            ("fail.environmentCompleted=80004004", "0x80004004", None),
            ("null.environment", "0x80004005", None),
            ("fail.createController=8007000E", "0x8007000E", None),
            ("fail.controllerCompleted=80070057", "0x80070057", None),
            ("null.controller", "0x80004005", None),
            ("fail.getCoreWebView2=80004002", "0x80004002", None),
            ("null.webView", "0x80004005", None),
            ("fail.addNavigationStarting=80004001", "0x80004001", "wv2 Controller.put_Bounds"),
            ("fail.addNewWindowRequested=80004001", "0x80004001", "wv2 Controller.put_Bounds"),
            ("fail.navigate=80070490", "0x80070490", None),
        ]
        winehost.delete_placement()
        for script, code, before in cases:
            with self.subTest(script=script):
                r = drive(script + ";close")
                self.assertEqual(r.boxes(), [failure_box(code)])
                box = r.index("box ")
                if before:
                    self.assertGreaterEqual(r.index(before), 0)
                    self.assertLess(r.index(before), box)
                self.assertEqual(r.index("wv2 event NavigationStarting", box), -1)
                self.assertEqual(r.index("wv2 Controller.MoveFocus", box), -1)
                self.assertIn("driver window returned", r.journal)
        self.assertIsNone(winehost.placement(), "the failure path saves no placement")

    def test_completions_after_the_window_is_gone_do_nothing(self):
        r = drive("late.environment")
        invoked = r.index("wv2 EnvironmentCompleted.Invoke")
        self.assertGreater(invoked, r.index("closing the reader window"))
        self.assertEqual(r.lines("wv2 Environment.CreateCoreWebView2Controller"), [])
        self.assertEqual(r.boxes(), [])
        self.assertIn("driver window returned", r.journal)

        r = drive("late.controller")
        self.assertGreater(r.index("wv2 ControllerCompleted.Invoke"), r.index("closing the reader window"))
        self.assertEqual(r.lines("wv2 Controller.get_CoreWebView2"), [])
        self.assertEqual(r.boxes(), [])
        self.assertIn("driver window returned", r.journal)


class Policy(unittest.TestCase):
    def events(self, r):
        """The journal split into one list of lines per raised event."""
        starts = [i for i, line in enumerate(r.journal) if line.startswith("wv2 event ") and " returned " not in line]
        out = []
        for n, i in enumerate(starts):
            end = starts[n + 1] if n + 1 < len(starts) else len(r.journal)
            out.append(r.journal[i:end])
        return out

    def test_outside_navigations_are_cancelled_and_only_user_clicks_on_three_schemes_open_outside(self):
        cases = [
            ("nav:1:https://example.com/a?b#c", True, True),
            ("nav:1:http://example.com/", True, True),
            ("nav:1:mailto:docs@example.com", True, True),
            ("nav:0:https://example.com/script", True, False),
            ("nav:1:ftp://example.com/", True, False),
            ("nav:1:file:///C:/Windows/", True, False),
            ("nav:1:corvane-docs://x", True, False),
            ("nav:1:HTTPS://EXAMPLE.COM/", True, False),
            ("nav:1:http://127.0.0.1:46173", True, True),  # the start URL without its closing slash
            ("nav:1:http://localhost:46173/", True, True),
            (f"nav:1:{START}docs/handbook/", False, False),
            (f"nav:0:{START}de/docs/handbook/", False, False),
        ]
        r = drive(";".join(c[0] for c in cases) + ";close")
        events = self.events(r)[1:]  # the first is the start page
        self.assertEqual(len(events), len(cases))
        for (action, cancelled, opened), lines in zip(cases, events):
            with self.subTest(action=action):
                address = action.split(":", 2)[2]
                self.assertEqual("wv2 NavigationStartingEventArgs.put_Cancel 1" in lines, cancelled)
                shells = [line for line in lines if line.startswith("shell ")]
                if opened:
                    self.assertEqual(shells, [f"shell owner=reader verb=open file={address} parameters=(null) "
                                              "folder=(null) show=1"])
                    self.assertLess(lines.index("wv2 NavigationStartingEventArgs.put_Cancel 1"),
                                    lines.index(shells[0]))
                else:
                    self.assertEqual(shells, [])
                loaded = any(line.startswith(f"wv2 loaded {address}") for line in lines)
                self.assertEqual(loaded, not cancelled)

    def test_new_windows_are_never_opened(self):
        cases = [
            (f"newwin:0:{START}docs/handbook/", "same view"),
            (f"newwin:1:{START}en/docs/", "same view"),
            ("newwin:1:https://example.com/", "outside"),
            ("newwin:1:mailto:docs@example.com", "outside"),
            ("newwin:0:https://example.com/popup", "nothing"),
            ("newwin:1:ftp://example.com/", "nothing"),
        ]
        r = drive(";".join(c[0] for c in cases) + ";close")
        self.assertEqual(r.index("the runtime opened a window"), -1)
        events = [e for e in self.events(r) if e[0].startswith("wv2 event NewWindowRequested")]
        self.assertEqual(len(events), len(cases))
        for (action, outcome), lines in zip(cases, events):
            with self.subTest(action=action):
                address = action.split(":", 2)[2]
                self.assertEqual(lines[1], "wv2 NewWindowRequestedEventArgs.put_Handled 1")
                navigates = [line for line in lines if line.startswith("wv2 WebView.Navigate")]
                shells = [line for line in lines if line.startswith("shell ")]
                self.assertEqual(navigates, [f"wv2 WebView.Navigate {address} -> 0x00000000"] if outcome == "same view" else [])
                self.assertEqual(len(shells), 1 if outcome == "outside" else 0)
        # The same view then loads the inside pages, through the navigation handler.
        self.assertGreaterEqual(r.index(f"wv2 loaded {START}docs/handbook/"), 0)

    def test_an_unreadable_address_is_returned_to_the_runtime(self):
        r = drive("fail.getUri=80004005;close")
        self.assertGreaterEqual(r.index("wv2 event NavigationStarting returned 0x80004005"), 0)
        self.assertEqual(r.lines("wv2 NavigationStartingEventArgs.put_Cancel"), [])
        self.assertEqual(r.boxes(), [])


class Placement(unittest.TestCase):
    # Xvfb's one screen, 1920 by 1200 at 96 dpi, is all work area under Wine.
    DEFAULT = "reader window at 120,60 size 1680x1080 normal visible"

    def setUp(self):
        winehost.delete_placement()

    def where(self, r):
        lines = [line for line in r.journal if line.startswith("wv2 reader window at")]
        self.assertTrue(lines, r.journal)
        return lines[0][4:]

    def test_a_fresh_window_is_centred_and_its_place_saved_on_close_and_restored(self):
        r = drive("close")
        self.assertTrue(self.where(r).startswith(self.DEFAULT + " title=Corvane Offline Docs"), self.where(r))
        self.assertEqual(unpack(winehost.placement()), ("\\\\.\\DISPLAY1", 120, 60, 1680, 1080, 96, 0))

        winehost.set_placement(record(x=300, y=200, width=1000, height=700))
        r = drive("close")
        self.assertTrue(self.where(r).startswith("reader window at 300,200 size 1000x700 normal"), self.where(r))
        self.assertEqual(unpack(winehost.placement()), ("\\\\.\\DISPLAY1", 300, 200, 1000, 700, 96, 0))

    def test_a_record_is_scaled_from_its_dpi_and_clamped_to_the_work_area(self):
        cases = [
            (record(x=300, y=150, width=1500, height=900, dpi=144), "at 200,100 size 1000x600 normal"),
            (record(x=5000, y=-50, width=800, height=600), "at 1120,0 size 800x600 normal"),
            (record(x=10, y=20, width=4000, height=3000), "at 0,0 size 1920x1200 normal"),
            (record(device="\\\\.\\DISPLAY7", x=10, y=20, width=800, height=600), "at 560,300 size 800x600 normal"),
            (record(device="\\\\.\\display1", x=10, y=20, width=800, height=600), "at 10,20 size 800x600 normal"),
            (record(x=10, y=20, width=800, height=600, maximized=1), "maximized"),
        ]
        for data, expected in cases:
            with self.subTest(expected=expected):
                winehost.set_placement(data)
                self.assertIn(expected, self.where(drive("close")))

    def test_records_out_of_range_or_of_the_wrong_size_give_the_default(self):
        cases = {
            "87 bytes": record(size=87), "89 bytes": record(size=89), "dpi 47": record(dpi=47),
            "dpi 961": record(dpi=961), "width 0": record(width=0), "width 131073": record(width=131073),
            "height 0": record(height=0), "empty device": record(device=""),
            "unterminated device": record(device="D" * 32),
        }
        for name, data in cases.items():
            with self.subTest(name):
                winehost.set_placement(data)
                self.assertTrue(self.where(drive("destroy")).startswith(self.DEFAULT), name)

    def test_minimised_windows_remember_whether_they_were_maximised(self):
        drive("show:3;show:6;close")
        self.assertEqual(unpack(winehost.placement())[-1], 1)
        self.assertEqual(unpack(winehost.placement())[1:5], (120, 60, 1680, 1080))
        drive("show:1;show:6;close")
        self.assertEqual(unpack(winehost.placement())[-1], 0)

    def test_logging_off_saves_and_a_cancelled_log_off_does_not(self):
        drive("endsession:0;destroy")
        self.assertIsNone(winehost.placement())
        drive("endsession:1;destroy")
        self.assertEqual(unpack(winehost.placement())[1:5], (120, 60, 1680, 1080))

    def test_a_dpi_change_takes_the_suggested_rectangle(self):
        r = drive("dpichanged:100,50,1300,950;where;close")
        lines = [line for line in r.journal if line.startswith("wv2 reader window at")]
        self.assertIn("at 100,50 size 1200x900 normal", lines[-1])


class ViewSettings(unittest.TestCase):
    def test_developer_tools_are_off_unless_the_variable_is_1(self):
        for value, enabled in ((None, 0), ("1", 1), ("true", 0)):
            with self.subTest(value=value):
                env = {"CORVANE_DOCS_DEVTOOLS": value} if value is not None else {}
                r = drive("close", env=env)
                self.assertEqual(r.lines("wv2 Settings."), [f"wv2 Settings.put_AreDevToolsEnabled {enabled}"])
                self.assertLess(r.index("wv2 Settings."), r.index("wv2 WebView.Navigate"))

    def test_unreadable_settings_leave_the_view_working(self):
        r = drive("fail.getSettings=80004005;close")
        self.assertEqual(r.boxes(), [])
        self.assertGreaterEqual(r.index(f"wv2 loaded {START}"), 0)


class ProcessFailures(unittest.TestCase):
    KEEPS_FAILING = failure_box("0x8007042B")

    def test_a_failed_renderer_reloads_the_page(self):
        r = drive(f"nav:1:{START}docs/handbook/;processfailed:1;loaded;close")
        self.assertEqual(r.boxes(), [])
        failed = r.index("wv2 event ProcessFailed 1")
        self.assertTrue(r.journal[failed].endswith("host-refs=0"), r.journal[failed])
        reload = r.index("wv2 WebView.Reload", failed)
        self.assertEqual(r.journal[reload], f"wv2 WebView.Reload {START}docs/handbook/ -> 0x00000000")
        self.assertGreater(r.index(f"wv2 loaded {START}docs/handbook/", reload), reload)
        self.assertEqual(len(r.lines("wv2 CreateCoreWebView2EnvironmentWithOptions")), 1)

    def test_a_failed_browser_process_gets_a_new_view_on_the_page_it_showed(self):
        r = drive(f"nav:1:{START}docs/handbook/;processfailed:0;loaded;where;close")
        self.assertEqual(r.boxes(), [])
        failed = r.index("wv2 event ProcessFailed 0")
        after = r.journal[failed:]
        self.assertIn("wv2 Controller.Close", after)
        created = [line for line in after if line.startswith("wv2 CreateCoreWebView2EnvironmentWithOptions")]
        self.assertEqual(len(created), 1)
        self.assertTrue(created[0].endswith(r"data=C:\users\Public\WebView2 options=null -> 0x00000000"), created)
        self.assertLess(after.index("wv2 Controller.Close"), after.index(created[0]))
        # The new view has the settings and the handlers again, and goes back to the page.
        for call in ("wv2 Settings.put_AreDevToolsEnabled 0", "wv2 WebView.add_ProcessFailed -> 0x00000000",
                     f"wv2 WebView.Navigate {START}docs/handbook/ -> 0x00000000"):
            self.assertIn(call, after)
        self.assertTrue(any(line.startswith(f"wv2 loaded {START}docs/handbook/") for line in after))
        self.assertIn("driver window returned", r.journal)

    def test_a_second_failure_within_a_minute_ends_in_the_failure_box(self):
        for script in ("processfailed:1;loaded;processfailed:1", "processfailed:0;loaded;processfailed:1",
                       "processfailed:1;loaded;processfailed:0"):
            with self.subTest(script=script):
                r = drive(script)
                self.assertEqual(r.boxes(), [self.KEEPS_FAILING])
                self.assertIn("driver window returned", r.journal)
                self.assertEqual(len(r.lines("wv2 CreateCoreWebView2EnvironmentWithOptions")),
                                 2 if script.startswith("processfailed:0") else 1)

    def test_failures_of_other_processes_leave_the_page_alone(self):
        # Unresponsive or subframe renderer, utility, GPU, unknown: the page stays; none counts as a failure.
        r = drive("processfailed:2;processfailed:3;processfailed:4;processfailed:6;processfailed:9;"
                  "processfailed:1;loaded;close")
        self.assertEqual(r.boxes(), [])
        self.assertEqual(len(r.lines("wv2 WebView.Reload")), 1)
        self.assertEqual(len(r.lines("wv2 CreateCoreWebView2EnvironmentWithOptions")), 1)


class Minimised(unittest.TestCase):
    def test_the_view_is_hidden_while_the_window_is_minimised(self):
        r = drive("show:3;show:1;show:6;show:9;show:3;show:6;show:1;close")
        shown = [line for line in r.journal if line.startswith("wv2 show ") or "put_IsVisible" in line]
        self.assertEqual(shown, [
            "wv2 show 3", "wv2 show 1",
            "wv2 show 6", "wv2 Controller.put_IsVisible 0 -> 0x00000000",
            "wv2 show 9", "wv2 Controller.put_IsVisible 1 -> 0x00000000",
            "wv2 show 3",
            "wv2 show 6", "wv2 Controller.put_IsVisible 0 -> 0x00000000",
            "wv2 show 1", "wv2 Controller.put_IsVisible 1 -> 0x00000000",
        ])


class Zoom(unittest.TestCase):
    def setUp(self):
        winehost.delete_placement()

    def tearDown(self):
        winehost.delete_placement()

    def test_the_zoom_is_saved_on_close_and_given_to_the_next_view(self):
        r = drive("zoom:1.25;close")
        self.assertEqual(r.lines("wv2 Controller.put_ZoomFactor"), [])  # nothing stored yet: the default
        self.assertEqual(winehost.binary("ZoomFactor"), struct.pack("<d", 1.25))
        self.assertIsNotNone(winehost.placement())

        r = drive("where;close")
        self.assertEqual(r.lines("wv2 Controller.put_ZoomFactor"), ["wv2 Controller.put_ZoomFactor 1.25 -> 0x00000000"])
        self.assertLess(r.index("wv2 Controller.put_ZoomFactor"), r.index("wv2 WebView.Navigate"))

        # A new view after a failed browser process gets the zoom the user had chosen before.
        r = drive("zoom:1.5;processfailed:0;loaded;endsession:1;destroy")
        self.assertEqual(r.lines("wv2 Controller.put_ZoomFactor"), ["wv2 Controller.put_ZoomFactor 1.25 -> 0x00000000",
                                                                   "wv2 Controller.put_ZoomFactor 1.5 -> 0x00000000"])
        self.assertLess(r.index("wv2 event ProcessFailed 0"), r.index("wv2 Controller.put_ZoomFactor 1.5"))
        self.assertEqual(winehost.binary("ZoomFactor"), struct.pack("<d", 1.5))
        for line in r.lines("wv2 event ZoomFactorChanged"):
            self.assertTrue(line.endswith("host-refs=0"), line)

    def test_stored_values_that_are_no_zoom_are_ignored(self):
        cases = {"7 bytes": struct.pack("<d", 1.5)[:7],
                 "not a number": struct.pack("<d", float("nan")), "too small": struct.pack("<d", 0.1),
                 "too large": struct.pack("<d", 6.0)}
        for name, data in cases.items():
            with self.subTest(name):
                winehost.set_binary("ZoomFactor", data)
                r = drive("close")
                self.assertEqual(r.lines("wv2 Controller.put_ZoomFactor"), [])
                self.assertEqual(winehost.binary("ZoomFactor"), struct.pack("<d", 1.0))


class TitleBar(unittest.TestCase):
    THEME_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"

    def tearDown(self):
        winehost.reg("delete", self.THEME_KEY, "/v", "AppsUseLightTheme", "/f")

    def set_light(self, value):
        winehost.reg("add", self.THEME_KEY, "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d", str(value), "/f")

    def test_the_title_bar_follows_the_apps_theme(self):
        for light, dark in ((None, 0), (1, 0), (0, 1)):
            with self.subTest(light=light):
                self.tearDown()
                if light is not None:
                    self.set_light(light)
                r = drive("close")
                self.assertEqual(r.lines("dwm "), [f"dwm window=CorvaneOfflineDocsWindow attribute=20 value={dark}"])
                self.assertLess(r.index("dwm "), r.index("wv2 Environment.CreateCoreWebView2Controller"))

    def test_a_change_of_the_theme_reaches_the_open_window(self):
        self.set_light(1)
        process, folder = winehost.spawn(DRIVER, (START, r"C:\users\Public\WebView2"), loader=DOUBLE,
                                         script="pause;settingchange:Policy;settingchange:ImmersiveColorSet;close",
                                         work_root=WORK)
        try:
            self.assertTrue(winehost.wait_for(folder, "wv2 pause"), winehost.read_journal(folder))
            self.set_light(0)
            open(os.path.join(folder, "resume"), "w").close()
            process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        journal = winehost.read_journal(folder)
        self.assertEqual([line for line in journal if line.startswith("dwm ")],
                         ["dwm window=CorvaneOfflineDocsWindow attribute=20 value=0", "dwm window=CorvaneOfflineDocsWindow attribute=20 value=1"])
        self.assertLess(journal.index("wv2 settingchange ImmersiveColorSet"),
                        journal.index("dwm window=CorvaneOfflineDocsWindow attribute=20 value=1"))


if __name__ == "__main__":
    unittest.main()
