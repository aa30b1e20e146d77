"""The Windows program in window mode under Wine, with our WebView2Loader.dll beside it and a fake runtime
installed whose client DLL is the WebView2 double: the shipped reader.exe serving its site into the window (a
screenshot of it is kept), a second start handing over to the running window, the listener's fall-back port,
IPv6, a missing loader, a failing step, the system calls it imports, and -open=false. reader_seamed.exe is the
same program with the test seams for message boxes and the default handler."""

import os
import http.client
import json
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request
from xml.etree import ElementTree

import winehost

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import connect_proxy  # noqa: E402
import https_server  # noqa: E402

READER = os.environ.get("READER", "")
SEAMED = os.environ.get("READER_SEAMED", "")
DOUBLE = os.environ.get("WV2_DOUBLE", "")
LOADER = os.environ.get("WV2_LOADER", "")
WORK = os.environ.get("WINDOWS_TEST_WORK") or None
ARTIFACTS = os.environ.get("WINDOW_ARTIFACTS", "")
LOCAL_UPDATES = os.environ.get("READER_LOCAL_UPDATES", "")
PUBLISH = os.environ.get("PUBLISH", "")
UPDATE_PORT = int(os.environ.get("UPDATE_PORT", "0"))
BUILT_IN = "20261118225453"
NEWER = "20261201000000"  # not ahead of the clock: installs refuse that


def setUpModule():
    if not (READER and SEAMED and DOUBLE and LOADER):
        raise unittest.SkipTest("READER, READER_SEAMED, WV2_DOUBLE and WV2_LOADER name the programs")
    if WORK:
        os.makedirs(WORK, exist_ok=True)
    winehost.start()
    winehost.install_runtime(DOUBLE, WORK)


def tearDownModule():
    winehost.write_runtime_registry([], WORK)
    winehost.stop()


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening(port, host="127.0.0.1", family=socket.AF_INET):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex((host, port)) == 0


def wait_until_listening(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not listening(port):
        time.sleep(0.2)


def bindable_soon(port, timeout=70):
    """Whether a server can bind the port within the timeout. The fixed port of the update test lies in the
    system's range for outgoing connections: a client socket of any program that got it as its own port keeps
    it for a minute after closing (TIME_WAIT), and a server's bind fails meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return True
            except OSError:
                if time.monotonic() > deadline:
                    return False
        time.sleep(1)


def data_folder():
    return os.path.join(winehost.local_app_data(), "Corvane", "OfflineDocs", "WebView2")


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class WindowMode(unittest.TestCase):
    def test_the_window_shows_the_served_site_keeps_the_view_local_and_remembers_its_place(self):
        winehost.delete_placement()
        shutil.rmtree(data_folder(), ignore_errors=True)
        port = free_port()
        start = f"http://127.0.0.1:{port}/"
        script = f"newwin:1:{start}docs/handbook/;nav:0:https://tracker.example/;pause;close"
        # Wine's own desktop window gives the reader window its frame and title in the screenshot.
        process, folder = winehost.spawn(READER, [f"-port={port}"], loader=LOADER, script=script,
                                         work_root=WORK, launcher=("explorer", "/desktop=corvane,1920x1200"))
        try:
            self.assertTrue(winehost.wait_for(folder, "wv2 pause"), winehost.read_journal(folder))
            time.sleep(0.5)
            self.assertTrue(listening(port))
            if ARTIFACTS and shutil.which("import"):
                os.makedirs(ARTIFACTS, exist_ok=True)
                subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "reader-window.png")],
                               env=winehost.start(), timeout=60, check=True)
            open(os.path.join(folder, "resume"), "w").close()
            self.assertTrue(winehost.wait_for(folder, "wv2 Controller.Close"), winehost.read_journal(folder))
            _, stderr = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        journal = winehost.read_journal(folder)
        local = winehost.windows_path(data_folder()).replace("Z:", "")
        # Through our loader to the installed runtime's client DLL.
        created = [line for line in journal if line.startswith("wv2 CreateWebViewEnvironmentWithOptionsInternal")]
        self.assertEqual(len(created), 1)
        self.assertTrue(created[0].startswith("wv2 CreateWebViewEnvironmentWithOptionsInternal flag=1 kind=0 data="),
                        created)
        self.assertIn(r"\AppData\Local\Corvane\OfflineDocs\WebView2 options=null dll=C:\Program Files (x86)"
                      r"\Microsoft\EdgeWebView\Application\120.0.2210.91\EBWebView\x64\EmbeddedBrowserWebView.dll"
                      " -> 0x00000000", created[0], local)
        self.assertTrue(os.path.isdir(data_folder()))
        self.assertIn(f"wv2 WebView.Navigate {start} -> 0x00000000", journal)
        self.assertTrue(any(line.startswith(f"wv2 loaded {start}: HTTP/1.1 200 OK") for line in journal), journal)
        self.assertTrue(any(line.startswith(f"wv2 loaded {start}docs/handbook/: HTTP/1.1 200 OK") for line in journal))
        self.assertIn("wv2 event NavigationStarting returned 0x00000000 cancelled", journal)
        self.assertNotIn("wv2 loaded https://tracker.example/", "\n".join(journal))
        self.assertIn(b" GET /docs/handbook/ 200 ", stderr)
        # Closed: the server is gone with the window, and the placement was saved.
        self.assertFalse(listening(port))
        self.assertIsNotNone(winehost.placement())

    def test_the_shipped_program_hands_user_clicks_to_the_systems_default_handler(self):
        # Wine's default handler (winebrowser) starts the first program of its lists: here one that writes
        # down what it was given.
        opened = os.path.abspath(os.path.join(WORK or ".", "opened.txt"))
        recorder = os.path.abspath(os.path.join(WORK or ".", "record-open.sh"))
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> "{opened}"\n')
        os.chmod(recorder, 0o755)
        if os.path.exists(opened):
            os.remove(opened)
        key = r"HKCU\Software\Wine\WineBrowser"
        for value in ("Browsers", "Mailers"):
            winehost.reg("add", key, "/v", value, "/t", "REG_SZ", "/d", recorder, "/f")
        try:
            script = ("nav:1:https://example.com/a?b=1;newwin:1:mailto:docs@example.com;nav:0:https://script.example/;"
                      "newwin:0:https://popup.example/;nav:1:ftp://example.com/;close")
            r = winehost.run(READER, [f"-port={free_port()}"], loader=LOADER, script=script, work_root=WORK)
            self.assertEqual(r.status, 0)
            def handed():
                if not os.path.exists(opened):
                    return []
                with open(opened) as f:
                    return f.read().splitlines()

            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and len(handed()) < 2:
                time.sleep(0.2)
            time.sleep(1)  # nothing more arrives
            # Two handler processes, started one after the other, race to write: their lines come in either order.
            self.assertCountEqual(handed(), ["https://example.com/a?b=1", "mailto:docs@example.com"])
        finally:
            winehost.reg("delete", key, "/f")

    def test_a_place_saved_at_one_dpi_comes_back_scaled_to_another(self):
        # The program is per-monitor aware (its manifest); Wine's monitor takes the desktop's LogPixels.
        desktop = r"HKCU\Control Panel\Desktop"

        def at_dpi(dpi):
            winehost.reg("add", desktop, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
            r = winehost.run(SEAMED, [f"-port={free_port()}"], loader=LOADER, script="close", work_root=WORK)
            return next(line for line in r.journal if line.startswith("wv2 reader window at"))

        winehost.delete_placement()
        try:
            # Fresh at 144 dpi: 1680 by 1100 scaled, then held to nine tenths of the 1920 by 1200 work area.
            self.assertIn("at 96,60 size 1728x1080 normal", at_dpi(144))
            self.assertEqual(winehost.placement()[80], 144)
            self.assertIn("at 64,40 size 1152x720 normal", at_dpi(96))
        finally:
            winehost.reg("delete", desktop, "/v", "LogPixels", "/f")
            winehost.delete_placement()

    def test_a_second_start_on_the_port_of_a_running_reader_raises_its_window_and_ends(self):
        port = free_port()
        first, folder = winehost.spawn(READER, [f"-port={port}"], loader=DOUBLE, script="show:6;pause;where;close",
                                       work_root=WORK)
        try:
            self.assertTrue(winehost.wait_for(folder, "wv2 pause"), winehost.read_journal(folder))
            self.assertIn("wv2 Controller.put_IsVisible 0 -> 0x00000000", winehost.read_journal(folder))

            # Another program holds another port: a start there falls back and opens a window of its own.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
                taken.bind(("127.0.0.1", 0))
                taken.listen()
                other = taken.getsockname()[1]
                r = winehost.run(READER, [f"-port={other}"], loader=DOUBLE, script="close", work_root=WORK)
            self.assertEqual(r.status, 0)
            navigated = [line for line in r.journal if line.startswith("wv2 WebView.Navigate")]
            self.assertEqual(len(navigated), 1, r.journal)
            self.assertNotIn(f":{other}/", navigated[0])
            self.assertNotIn(f":{port}/", navigated[0])

            # The running reader's port: its window comes back and is brought to the front; nothing else opens.
            started = time.monotonic()
            r = winehost.run(READER, [f"-port={port}"], loader=DOUBLE, script="close", work_root=WORK)
            self.assertEqual(r.status, 0)
            self.assertLess(time.monotonic() - started, 30)
            self.assertEqual(r.lines("wv2 CreateCoreWebView2EnvironmentWithOptions"), [])
            self.assertIn(f"检测到已有实例运行，切换到它的窗口: http://127.0.0.1:{port}/".encode(), r.stderr)
            self.assertTrue(winehost.wait_for(folder, "wv2 Controller.put_IsVisible 1"), winehost.read_journal(folder))
            journal = winehost.read_journal(folder)
            self.assertGreater(journal.index("wv2 Controller.MoveFocus 0", journal.index("wv2 pause")), 0)
            open(os.path.join(folder, "resume"), "w").close()
            _, stderr = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
        self.assertEqual(first.returncode, 0)
        where = [line for line in winehost.read_journal(folder) if line.startswith("wv2 reader window at")][-1]
        self.assertIn(" normal visible", where)
        self.assertFalse(listening(port))

    def test_the_program_imports_no_system_call_newer_than_the_first_windows_10(self):
        objdump = os.environ.get("OBJDUMP", "")
        if not objdump:
            self.skipTest("OBJDUMP names the cross objdump")
        imports = subprocess.run([objdump, "-p", READER], capture_output=True, text=True, check=True).stdout
        # Windows 10 1607 and later; the reader looks these up at run time where it uses them.
        for name in ("GetDpiForWindow", "GetDpiForSystem", "GetSystemMetricsForDpi", "AdjustWindowRectExForDpi",
                     "SetThreadDpiAwarenessContext", "EnableNonClientDpiScaling"):
            with self.subTest(name=name):
                self.assertNotRegex(imports, rf"\b{name}\b")

    def test_the_embedded_manifest_is_well_formed_and_names_common_controls_6_and_windows_10(self):
        # Wine starts the program whatever the manifest's dependency says; Windows refuses one it cannot bind
        # (a side-by-side error before any of our code runs), so its identity is checked here.
        with open(READER, "rb") as f:
            image = f.read()
        # The carried site holds XML files of its own: the manifest is the one of an assembly.
        assembly = image.find(b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1"')
        self.assertGreaterEqual(assembly, 0)
        start = image.rfind(b"<?xml", 0, assembly)
        end = image.find(b"</assembly>", assembly)
        self.assertGreaterEqual(start, 0)
        self.assertGreater(end, start)
        manifest = ElementTree.fromstring(image[start:end + len(b"</assembly>")])
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "c": "urn:schemas-microsoft-com:compatibility.v1"}
        dependency = manifest.find("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
        self.assertIsNotNone(dependency)
        self.assertEqual({k: dependency.get(k) for k in ("type", "name", "version", "publicKeyToken")},
                         {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                          "publicKeyToken": "6595b64144ccf1df"})
        supported = [e.get("Id") for e in manifest.findall("c:compatibility/c:application/c:supportedOS", ns)]
        self.assertEqual(supported, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])  # Windows 10 and 11

    def test_a_taken_port_moves_to_one_the_system_picks(self):
        cases = [(socket.AF_INET, "127.0.0.1", "127.0.0.1")]
        if ipv6_available():
            cases.append((socket.AF_INET6, "::1", "[::1]"))
        for family, host, written in cases:
            with self.subTest(host=host), socket.socket(family, socket.SOCK_STREAM) as taken:
                taken.bind((host, 0))
                taken.listen()
                port = taken.getsockname()[1]
                r = winehost.run(READER, [f"-host={host}", f"-port={port}"], loader=LOADER, script="close",
                                 work_root=WORK)
                self.assertEqual(r.status, 0)
                navigated = [line for line in r.journal if line.startswith("wv2 WebView.Navigate")]
                self.assertEqual(len(navigated), 1, r.journal)
                url = navigated[0].split()[2]
                self.assertTrue(url.startswith(f"http://{written}:") and url.endswith("/"), url)
                self.assertNotEqual(url, f"http://{written}:{port}/")
                self.assertTrue(any(line.startswith(f"wv2 loaded {url}: HTTP/1.1 200 OK") for line in r.journal))

    def test_ipv6_start_url_has_the_host_in_brackets(self):
        if not ipv6_available():
            self.skipTest("no IPv6 loopback")
        port = free_port(socket.AF_INET6, "::1")
        r = winehost.run(READER, ["-host=::1", f"-port={port}"], loader=LOADER, script="close", work_root=WORK)
        self.assertIn(f"wv2 WebView.Navigate http://[::1]:{port}/ -> 0x00000000", r.journal)
        self.assertTrue(any(line.startswith(f"wv2 loaded http://[::1]:{port}/: HTTP/1.1 200 OK") for line in r.journal))

    def test_a_missing_loader_shows_its_box_and_nothing_is_created_or_listened_on(self):
        shutil.rmtree(data_folder(), ignore_errors=True)
        port = free_port()
        r = winehost.run(SEAMED, [f"-port={port}"], work_root=WORK)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.boxes(), ["box owner=none flags=0x00000010 title=Corvane Offline Docs text=Extract the "
                                     "entire archive, keeping WebView2Loader.dll beside the reader."])
        self.assertFalse(os.path.exists(data_folder()))

        # The shipped program shows the real box and waits for the user: nothing listens meanwhile.
        process, folder = winehost.spawn(READER, [f"-port={port}"], work_root=WORK)
        try:
            shown = False
            if shutil.which("xdotool"):
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not shown:
                    found = subprocess.run(["xdotool", "search", "--name", "Corvane Offline Docs"],
                                           env=winehost.start(), capture_output=True, text=True)
                    shown = found.returncode == 0 and found.stdout.strip() != ""
                    time.sleep(0.2)
                self.assertTrue(shown, "no message box appeared")
            else:
                time.sleep(3)
            self.assertIsNone(process.poll(), "the program did not wait for the box")
            self.assertFalse(listening(port))
            self.assertFalse(os.path.exists(data_folder()))
        finally:
            process.kill()
            process.communicate()

    def test_a_failing_step_shows_its_code_and_ends_the_program(self):
        port = free_port()
        r = winehost.run(SEAMED, [f"-port={port}"], loader=LOADER, script="fail.navigate=80070490", work_root=WORK)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.boxes(), ["box owner=reader flags=0x00000010 title=Corvane Offline Docs "
                                     "text=Could not open the reader. 0x80070490"])
        self.assertFalse(listening(port))

    def test_open_false_serves_headless_with_the_update_layer_and_without_a_window(self):
        port = free_port()
        process, folder = winehost.spawn(READER, ["-open=false", f"-port={port}"], loader=LOADER, work_root=WORK)
        try:
            wait_until_listening(port)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/docs/handbook/", timeout=10) as answer:
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers["ETag"], '"docs-20261118225453"')  # the update layer's
                self.assertIn("手册".encode(), answer.read())
            # The update routes answer (here: refused without the private header) ...
            refused = urllib.request.Request(f"http://127.0.0.1:{port}/__crv_docs_update/check", data=b"{}",
                                             method="POST")
            with self.assertRaises(urllib.error.HTTPError) as caught:
                urllib.request.urlopen(refused, timeout=10)
            self.assertEqual(caught.exception.code, 403)
            # ... while the language route exists only in window mode: its path is an unknown page here.
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/__crv_docs_locale", timeout=10) as answer:
                self.assertEqual(answer.status, 200)
                self.assertIn(b"<html", answer.read().lower())
            self.assertEqual(winehost.read_journal(folder), [])  # the loader was never touched
            time.sleep(1)  # the ready lines come 0.3 s after the start
        finally:
            process.kill()
            _, stderr = process.communicate()
        self.assertIn(f"离线文档已就绪: http://127.0.0.1:{port}".encode(), stderr)


class ContentTypes(unittest.TestCase):
    """Types registered with the system (HKEY_CLASSES_ROOT\\.ext "Content Type"), as real machines carry them."""

    REGISTERED = {".css": "application/x-pointplus", ".js": "text/plain", ".png": "image/x-png",
                  ".svg": "text/plain", ".md": "text/markdown"}

    def setUp(self):
        self.saved = {}
        for ext, value in self.REGISTERED.items():
            key = r"HKLM\Software\Classes" + "\\" + ext
            out = winehost.reg("query", key, "/v", "Content Type").stdout
            found = [line.split(None, 2)[2] for line in out.splitlines()
                     if line.strip().startswith("Content Type") and len(line.split(None, 2)) == 3]
            self.saved[key] = found[0].strip() if found else None
            winehost.reg("add", key, "/v", "Content Type", "/t", "REG_SZ", "/d", value, "/f")

    def tearDown(self):
        for key, value in self.saved.items():
            if value is None:
                winehost.reg("delete", key, "/v", "Content Type", "/f")
            else:
                winehost.reg("add", key, "/v", "Content Type", "/t", "REG_SZ", "/d", value, "/f")

    def test_the_sites_own_kinds_keep_their_types_and_the_registry_fills_the_rest(self):
        port = free_port()
        process, _ = winehost.spawn(READER, ["-open=false", f"-port={port}"], work_root=WORK)
        try:
            wait_until_listening(port)
            cases = [("/assets/css/styles.6853e935.css", "text/css; charset=utf-8"),
                     ("/assets/js/871.7c5dec6d.js", "text/javascript; charset=utf-8"),
                     ("/img/social-card.png", "image/png"),
                     ("/img/logo.svg", "image/svg+xml"),
                     ("/docs/handbook/updating.md", "text/markdown; charset=utf-8")]
            for path, expected in cases:
                with self.subTest(path=path), urllib.request.urlopen(f"http://127.0.0.1:{port}{path}",
                                                                     timeout=10) as answer:
                    self.assertEqual(answer.headers["Content-Type"], expected)
        finally:
            process.kill()
            process.communicate()


class UpdateFixture(unittest.TestCase):
    """-open=false: the window build headless, with its update layer against a distribution server on this
    machine (reader_local_updates is the program built with https://localhost:UPDATE_PORT/v1/)."""

    def setUp(self):
        if not (LOCAL_UPDATES and PUBLISH and UPDATE_PORT):
            self.skipTest("READER_LOCAL_UPDATES, PUBLISH and UPDATE_PORT name the programs and the port")
        if listening(UPDATE_PORT):
            self.skipTest(f"port {UPDATE_PORT} of the distribution server is taken")
        if not bindable_soon(UPDATE_PORT):
            self.skipTest(f"port {UPDATE_PORT} of the distribution server stayed bound")
        self.store = os.path.join(winehost.local_app_data(), "Corvane", "OfflineDocs", "content-v1")
        shutil.rmtree(self.store, ignore_errors=True)
        self.work = os.path.abspath(os.path.join(WORK or ".", "updates"))
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "remote", "v1"))
        winehost.set_proxy_settings()  # direct: a fresh prefix would try automatic detection

    def tearDown(self):
        # The stored package would be the active site of every later start.
        shutil.rmtree(self.store, ignore_errors=True)
        winehost.set_proxy_settings()

    def publish(self):
        site = os.path.join(self.work, "site")
        for name, text in {"index.html": "<p>home new</p>", "docs/handbook/index.html": "<p>handbook new</p>",
                           "search-index.json": "[]", "updates/index.html": "<p>updates</p>"}.items():
            os.makedirs(os.path.dirname(os.path.join(site, name)), exist_ok=True)
            with open(os.path.join(site, name), "w") as f:
                f.write(text)
        out = os.path.join(self.work, "remote", "v1")
        r = winehost.run(PUBLISH, ["-site", winehost.windows_path(site), "-version", NEWER, "-out",
                                   winehost.windows_path(out)], work_root=WORK)
        self.assertEqual(r.status, 0, r.stderr)
        with open(os.path.join(out, "latest.json")) as f:
            return json.load(f)

    def post(self, port, route, accept=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        headers = {"Origin": f"http://127.0.0.1:{port}", "X-Corvane-Docs": "update"}
        if accept:
            headers["Accept"] = accept
        conn.request("POST", "/__crv_docs_update/" + route, headers=headers)
        answer = conn.getresponse()
        body = answer.read().decode()
        conn.close()
        return answer, body



class WindowBuildUpdates(UpdateFixture):
    def test_a_check_and_a_streamed_install_store_the_package_and_change_the_entity_tag(self):
        manifest = self.publish()
        server, _ = https_server.start(os.path.join(self.work, "remote"), self.work, port=UPDATE_PORT)
        port = free_port()
        process, _ = winehost.spawn(LOCAL_UPDATES, ["-open=false", f"-port={port}"], work_root=WORK)
        try:
            wait_until_listening(port)
            answer, body = self.post(port, "check")
            self.assertEqual(answer.status, 200, body)
            self.assertEqual(json.loads(body), {"current": BUILT_IN, "latest": NEWER, "size": manifest["size"]})

            answer, body = self.post(port, "install?version=" + NEWER, accept="application/x-ndjson")
            self.assertEqual(answer.status, 200, body)
            self.assertEqual(answer.getheader("Content-Type"), "application/x-ndjson")
            lines = [json.loads(line) for line in body.splitlines()]
            self.assertEqual(lines[0]["phase"], "downloading")
            self.assertEqual(lines[-1], {"current": NEWER, "latest": NEWER, "phase": "done",
                                         "size": manifest["size"]})
            self.assertEqual(os.listdir(self.store), [NEWER + ".zip"])

            with urllib.request.urlopen(f"http://127.0.0.1:{port}/docs/handbook/", timeout=10) as page:
                self.assertEqual(page.headers["ETag"], f'"docs-{NEWER}"')
                self.assertEqual(page.read(), b"<p>handbook new</p>")
        finally:
            process.kill()
            process.communicate()
            server.shutdown()
            server.server_close()


class WindowBuildUpdatesThroughAProxy(UpdateFixture):
    """The update layer of the window build takes its proxy from the user's Internet settings (through
    WinHTTP): a manual proxy, a bypass list that names the distribution host, a configuration script, a proxy
    that asks for authentication and one that is gone."""

    def setUp(self):
        super().setUp()
        self.manifest = self.publish()
        self.server, _ = https_server.start(os.path.join(self.work, "remote"), self.work, port=UPDATE_PORT)
        self.distribution = f"CONNECT localhost:{UPDATE_PORT} HTTP/1.1"

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        super().tearDown()

    def served(self):
        try:
            with open(os.path.join(self.work, "remote", "requests.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def update(self, expect_ok=True):
        """A check and a plain install by a fresh reader (only the check when it is to fail); its standard
        error, read until it holds the update line or the failure line."""
        shutil.rmtree(self.store, ignore_errors=True)
        try:
            os.remove(os.path.join(self.work, "remote", "requests.log"))
        except FileNotFoundError:
            pass
        port = free_port()
        process, _ = winehost.spawn(LOCAL_UPDATES, ["-open=false", f"-port={port}"], work_root=WORK)
        lines = []
        reading = threading.Thread(target=lambda: lines.extend(iter(process.stderr.readline, b"")), daemon=True)
        reading.start()
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not listening(port):
                time.sleep(0.2)
            answer, body = self.post(port, "check")
            if expect_ok:
                self.assertEqual(answer.status, 200, body)
                answer, body = self.post(port, "install?version=" + NEWER)
                self.assertEqual(answer.status, 200, body)
                self.assertEqual(json.loads(body)["current"], NEWER)
                self.assertEqual(os.listdir(self.store), [NEWER + ".zip"])
                self.assertEqual(self.served(), ["/v1/latest.json", f"/v1/{NEWER}.zip.xz"])
            else:
                self.assertEqual((answer.status, body), (502, "Update failed\n"))
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not any("文档更新失败".encode() in line for line in lines):
                    time.sleep(0.1)
            return b"".join(lines).decode("utf-8", "replace")
        finally:
            process.kill()
            process.wait()
            reading.join(5)
            process.stderr.close()
            process.stdout.close()

    def test_a_manual_proxy_carries_the_updates_unless_the_bypass_list_names_the_host(self):
        for name, bypass, through in [("manual proxy", "", True), ("bypassed as a local name", "<local>", False),
                                      ("bypassed by name", "*.corvane.example;localhost", False)]:
            with self.subTest(name):
                proxy = connect_proxy.start()
                self.addCleanup(proxy.stop)
                winehost.set_proxy_settings(proxy=f"127.0.0.1:{proxy.port}", bypass=bypass)
                self.update()
                self.assertEqual(proxy.connects, [self.distribution] * 2 if through else [])

    def test_a_configuration_script_names_the_proxy(self):
        proxy = connect_proxy.start()
        self.addCleanup(proxy.stop)
        proxy.files["/proxy.pac"] = (
            'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }' % proxy.port).encode()
        winehost.set_proxy_settings(script=f"{proxy.url}/proxy.pac")
        self.update()
        self.assertEqual(proxy.connects, [self.distribution] * 2)

    def test_a_proxy_that_fails_is_the_update_failure_with_the_proxy_named(self):
        # A proxy that asks for authentication gets the logged-on user's answer through SSPI. Wine's SSPI
        # answers only with Samba's ntlm_auth installed; without it the tunnel is refused and the check fails
        # as a gone proxy's does.
        for name, auth in [("gone", None), ("asks for authentication", "Negotiate NTLM")]:
            with self.subTest(name):
                proxy = connect_proxy.start(auth=auth)
                self.addCleanup(proxy.stop)
                port = proxy.port if auth else free_port()  # nothing listens on a port just freed
                winehost.set_proxy_settings(proxy=f"127.0.0.1:{port}")
                log = self.update(expect_ok=auth is not None and ntlm_under_wine())
                if auth and ntlm_under_wine():
                    self.assertTrue(proxy.users, proxy.connects)
                else:
                    self.assertIn(f"文档更新失败: Get \"https://localhost:{UPDATE_PORT}/v1/latest.json\" through proxy "
                                  f"http://127.0.0.1:{port}: ", log)
                if auth:
                    self.assertIn(self.distribution, proxy.connects)


def ntlm_under_wine():
    """Wine's NTLM needs Samba's ntlm_auth; without it the system cannot answer a proxy's challenge."""
    return shutil.which("ntlm_auth") is not None


if __name__ == "__main__":
    unittest.main()
