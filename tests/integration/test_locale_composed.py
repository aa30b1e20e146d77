"""The language route in the program as the two run modes compose it: the outermost layer of the composed
(window-build) chain, and absent from the plain headless reader, where its path is an ordinary site path."""

import http.client
import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", SOURCE_DIR / "build" / "linux"))
COMPOSED = os.environ.get("COMPOSED_SERVER") or str(BUILD_DIR / "tests" / "composed_server")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from readerproc import Reader, free_port, wait_for_port  # noqa: E402


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict((k.lower(), v) for k, v in res.getheaders()), res.read()
    finally:
        conn.close()


class ComposedLanguageRoute(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.tmp.name)
        self.file = root / "config" / "Corvane" / "OfflineDocs" / "language"
        self.port = free_port()
        self.proc = subprocess.Popen(
            [COMPOSED, "-store", str(root / "store"), "-base", "http://127.0.0.1:9/offline-docs/resources/v1/",
             "-language-file", str(self.file), "-system-language", "zh-TW", "--", "-port=%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, encoding="utf-8", errors="replace")
        self.lines = []
        self.listening = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.assertTrue(self.listening.wait(10), self.lines)

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            if "composed server listening on " in line:
                self.listening.set()

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stderr.close()
        self.tmp.cleanup()

    def test_route_is_outside_the_update_layer_and_the_request_log(self):
        host = "127.0.0.1:%d" % self.port
        marked = {"Host": host, "X-Corvane-Docs": "language"}
        status, head, body = request(self.port, "POST", "/__crv_docs_locale",
                                     dict(marked, Origin="http://" + host), b"pt-BR")
        self.assertEqual(status, 204)
        self.assertEqual(self.file.read_bytes(), b"pt-BR")
        for folder in (self.file.parent, self.file.parent.parent):
            self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700, folder)

        status, head, body = request(self.port, "GET", "/__crv_docs_locale?x=1", marked)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"selected": "pt-BR", "system": "zh-TW"})
        self.assertEqual(head.get("cache-control"), "no-store")
        self.assertNotIn("etag", head)  # answered before the update layer

        status, head, body = request(self.port, "GET", "/__crv_docs_locale/", marked)
        self.assertEqual(status, 200)
        self.assertTrue(head["content-type"].startswith("text/html"))
        self.assertTrue(head.get("etag", "").startswith('"docs-'))

        # The request log sees site requests only; the route's answers never reach it.
        self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(10)
        log = "".join(self.lines)
        self.assertIn("/__crv_docs_locale/", log)
        self.assertNotIn("/__crv_docs_locale ", log)
        self.assertNotIn("/__crv_docs_locale?", log)


class HeadlessHasNoLanguageRoute(unittest.TestCase):
    def test_route_path_is_answered_by_the_site(self):
        with tempfile.TemporaryDirectory() as config:
            reader = Reader("-open=false", env={"XDG_CONFIG_HOME": config})
            try:
                self.assertTrue(wait_for_port(reader.port))
                host = "127.0.0.1:%d" % reader.port
                status, head, body = request(reader.port, "POST", "/__crv_docs_locale",
                                             {"Host": host, "X-Corvane-Docs": "language", "Origin": "http://" + host},
                                             b"de")
                self.assertEqual(status, 200)
                self.assertTrue(head["content-type"].startswith("text/html"))
                self.assertEqual(os.listdir(config), [])
            finally:
                reader.stop()


class DeclinedWindowRunsHeadless(unittest.TestCase):
    """A window build that cannot show its window serves as with -open=false: the update layer but no
    language route, no browser, and the address of the flags."""

    def test_headless_chain_without_language_route(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            port = free_port()
            opened = root / "opened"
            opener = root / "xdg-open"
            opener.write_text('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
            opener.chmod(0o755)
            env = dict(os.environ, PATH=str(root) + ":/usr/bin:/bin")
            proc = subprocess.Popen(
                [COMPOSED, "-store", str(root / "store"), "-base", "http://127.0.0.1:9/offline-docs/resources/v1/",
                 "-language-file", str(root / "language"), "-no-window", "--", "-port=%d" % port],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            try:
                self.assertTrue(wait_for_port(port))
                host = "127.0.0.1:%d" % port
                status, head, body = request(port, "POST", "/__crv_docs_locale",
                                             {"Host": host, "X-Corvane-Docs": "language", "Origin": "http://" + host},
                                             b"de")
                self.assertEqual(status, 200)
                self.assertTrue(head["content-type"].startswith("text/html"))
                self.assertTrue(head.get("etag", "").startswith('"docs-'))
                time.sleep(0.5)  # past the moment the headless run would open a browser
            finally:
                proc.terminate()
                _, err = proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 0)
            log = err.decode("utf-8", "replace")
            self.assertNotIn("composed server listening on", log)
            self.assertIn("http://%s" % host, log)
            self.assertFalse(opened.exists())
            self.assertFalse((root / "language").exists())
            self.assertFalse((root / "Corvane").exists())


if __name__ == "__main__":
    unittest.main()
