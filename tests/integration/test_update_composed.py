"""The update routes of the composed program against a local HTTPS distribution server fed by the
publishing tool: check, plain and streamed install, a failing install, the stored package at start, a
download cut by the page and by a killed reader that resumes, the offline import (-install), and updates
through a proxy named in the environment (the plain build's way)."""

import http.client
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", SOURCE_DIR / "build" / "linux"))
COMPOSED = os.environ.get("COMPOSED_SERVER") or str(BUILD_DIR / "tests" / "composed_server")
PUBLISH = BUILD_DIR / "tools" / "publish" / "publish"
BUILT_IN = "20261118225453"
NEWER = "20261201000000"  # not ahead of the clock: installs refuse that

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import connect_proxy  # noqa: E402
import https_server  # noqa: E402
from readerproc import free_port  # noqa: E402


def write_site(root, marker):
    files = {
        "index.html": "<p>home %s</p>" % marker,
        "docs/handbook/index.html": "<p>handbook %s</p>" % marker,
        "search-index.json": "[]",
        "updates/index.html": "<p>updates</p>",
        "downloads/blob.bin": os.urandom(1 << 20).hex(),
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class Composed:
    """composed_server on a free loopback port; stderr is collected line by line."""

    def __init__(self, store, base, ca, folder, proxy_env=None):
        self.lines = []
        self.listening = threading.Event()
        # Only the proxy a test names: one of the machine's own would carry the requests elsewhere.
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(proxy_env or {})
        self.proc = subprocess.Popen(
            [COMPOSED, "-store", str(store), "-base", base, "-ca", ca, "-language-file", str(folder / "language"),
             "--", "-port=%d" % free_port()],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, encoding="utf-8", errors="replace", env=env)
        self.reading = threading.Thread(target=self._read, daemon=True)
        self.reading.start()
        if not self.listening.wait(10):
            raise RuntimeError("composed server did not start: %r" % self.lines)

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            if "composed server listening on " in line:
                self.addr = line.rsplit(" ", 1)[1].strip()
                self.listening.set()

    def log(self):
        return "".join(self.lines)

    def wait_for_log(self, text, limit=10):
        """The log once it holds the text (standard error is read on another thread), or as it is then."""
        deadline = time.monotonic() + limit
        while text not in self.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log()

    def request(self, method, path, headers=None):
        host, port = self.addr.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=60)
        conn.request(method, path, headers=headers or {})
        return conn, conn.getresponse()

    def post(self, route, accept=None):
        headers = {"Origin": "http://" + self.addr, "X-Corvane-Docs": "update"}
        if accept:
            headers["Accept"] = accept
        conn, res = self.request("POST", "/__crv_docs_update/" + route, headers)
        return conn, res

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reading.join(5)
        self.proc.stderr.close()


def distribution(test):
    """Gives the test a temporary folder with a local HTTPS distribution server below it ("remote/v1/") and
    a store folder beside it; both go after the test's own tearDown."""
    tmp = tempfile.TemporaryDirectory()
    test.addCleanup(tmp.cleanup)
    test.folder = pathlib.Path(tmp.name)
    test.remote = test.folder / "remote"
    (test.remote / "v1").mkdir(parents=True)
    test.server, test.ca = https_server.start(str(test.remote), str(test.folder))
    test.addCleanup(test.server.server_close)
    test.addCleanup(test.server.shutdown)
    test.base = "https://127.0.0.1:%d/v1/" % test.server.port
    test.store = test.folder / "store" / "content-v1"


class UpdateFixture(unittest.TestCase):
    """A distribution server with a folder of its own and a composed reader started against it."""

    proxy_env = None

    def setUp(self):
        distribution(self)
        self.reader = self.start_reader()

    def tearDown(self):
        self.reader.stop()

    def start_reader(self):
        return Composed(self.store, self.base, self.ca, self.folder, self.proxy_env)

    def publish(self, marker):
        site = self.folder / ("site-" + marker)
        write_site(site, marker)
        done = subprocess.run([str(PUBLISH), "-site", str(site), "-version", NEWER, "-out", str(self.remote / "v1")],
                              capture_output=True, encoding="utf-8")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads((self.remote / "v1" / "latest.json").read_text())

    def check(self):
        conn, res = self.reader.post("check")
        body = res.read().decode()
        conn.close()
        self.assertEqual(res.status, 200, body)
        self.assertEqual(res.getheader("Cache-Control"), "no-store")
        return json.loads(body)



class UpdateRoutesTest(UpdateFixture):
    def test_streamed_install_then_served_and_kept_across_restarts(self):
        manifest = self.publish("new")
        self.assertEqual(self.check(), {"current": BUILT_IN, "latest": NEWER, "size": manifest["size"]})

        conn, res = self.reader.post("install?version=" + NEWER, accept="application/x-ndjson")
        self.assertEqual(res.status, 200)
        self.assertEqual(res.getheader("Content-Type"), "application/x-ndjson")
        lines = [json.loads(line) for line in res.read().decode().splitlines()]
        conn.close()
        size = manifest["size"]
        self.assertEqual(lines[0], {"phase": "downloading", "received": 0, "total": size})
        self.assertEqual(lines[-3], {"phase": "downloading", "received": size, "total": size})
        self.assertEqual(lines[-2], {"phase": "applying", "received": size, "total": size})
        self.assertEqual(lines[-1], {"current": NEWER, "latest": NEWER, "phase": "done", "size": size})

        def handbook():
            conn, res = self.reader.request("GET", "/docs/handbook/")
            body = res.read().decode()
            conn.close()
            return res.getheader("ETag"), body

        self.assertEqual(handbook(), ('"docs-%s"' % NEWER, "<p>handbook new</p>"))
        self.assertEqual(sorted(os.listdir(self.store)), [NEWER + ".zip"])
        self.assertNotIn("文档更新失败", self.reader.log())

        # A new start activates the stored package at once.
        self.reader.stop()
        self.reader = self.start_reader()
        self.assertEqual(handbook(), ('"docs-%s"' % NEWER, "<p>handbook new</p>"))

    def test_site_is_answered_while_an_install_handler_is_held_up(self):
        self.publish("new")
        # The distribution server trickles the transport file, so that the install's handler runs for seconds.
        name = "/v1/%s.zip.xz" % NEWER
        (self.remote / "routes.json").write_text(json.dumps({name: {"chunk": 1 << 14, "chunkDelay": 0.05}}))
        self.check()
        installing = threading.Event()
        finished = threading.Event()

        def install():
            conn, res = self.reader.post("install?version=" + NEWER, accept="application/x-ndjson")
            for line in res:
                if b'"downloading"' in line:
                    installing.set()
            conn.close()
            finished.set()

        worker = threading.Thread(target=install)
        worker.start()
        self.assertTrue(installing.wait(30))
        answers = []

        def fetch_pages():
            for _ in range(20):
                conn, res = self.reader.request("GET", "/docs/handbook/")
                answers.append(res.status)
                res.read()
                conn.close()

        fetchers = [threading.Thread(target=fetch_pages) for _ in range(8)]
        for f in fetchers:
            f.start()
        for f in fetchers:
            f.join()
        still_installing = not finished.is_set()
        worker.join(120)
        self.assertEqual(answers, [200] * 160)
        self.assertTrue(still_installing, "the site requests waited for the install")

    def test_failed_install_leaves_the_store_and_the_site(self):
        manifest = self.publish("new")
        manifest["sha256"] = "0" * 64
        (self.remote / "v1" / "latest.json").write_text(json.dumps(manifest))
        self.check()

        conn, res = self.reader.post("install?version=" + NEWER)
        self.assertEqual((res.status, res.read()), (502, b"Update failed\n"))
        conn.close()
        self.assertIn("文档更新失败: 资源包校验失败", self.reader.wait_for_log("文档更新失败: 资源包校验失败"))
        self.assertEqual(os.listdir(self.store), [])

        conn, res = self.reader.request("GET", "/")
        res.read()
        conn.close()
        self.assertEqual(res.getheader("ETag"), '"docs-%s"' % BUILT_IN)

    def transport_answers(self):
        path = self.remote / "requests.jsonl"
        if not path.exists():
            return []
        answers = [json.loads(line) for line in path.read_text().splitlines()]
        return [a for a in answers if a["path"].endswith(".zip.xz")]

    def nth_transport_answer(self, n, limit=20):
        """The n-th answer (from 1) for the transport file, once the server has ended it."""
        deadline = time.monotonic() + limit
        while len(self.transport_answers()) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        answers = self.transport_answers()
        self.assertGreaterEqual(len(answers), n, answers)
        return answers[n - 1]

    def install_until(self, received_beyond):
        """Starts a streamed install and returns (connection, response) once a progress line names more
        than `received_beyond` bytes."""
        deadline = time.monotonic() + 10
        while True:
            # The install before may still be ending (its log line comes before its lock is released).
            conn, res = self.reader.post("install?version=" + NEWER, accept="application/x-ndjson")
            if res.status != 409 or time.monotonic() > deadline:
                break
            res.read()
            conn.close()
            time.sleep(0.05)
        self.assertEqual(res.status, 200)
        while True:
            line = res.readline()
            self.assertTrue(line, "the install ended early")
            progress = json.loads(line)
            self.assertEqual(progress["phase"], "downloading")
            if progress["received"] > received_beyond:
                return conn, res, progress

    def test_download_cut_by_the_page_and_by_a_killed_reader_resumes(self):
        manifest = self.publish("new")
        size = manifest["size"]
        name = "/v1/%s.zip.xz" % NEWER
        (self.remote / "routes.json").write_text(json.dumps({name: {"chunk": 1 << 14, "chunkDelay": 0.02}}))
        self.check()

        # The page goes away: the bytes so far stay in the store's work area.
        conn, res, _ = self.install_until(size // 5)
        conn.close()
        self.reader.wait_for_log("文档更新失败")
        first = self.nth_transport_answer(1)
        self.assertIsNone(first["range"])

        # The next install asks for the rest only; its first line names the bytes held. Then the reader is
        # killed in the middle.
        conn, res, progress = self.install_until(size // 2)
        self.reader.proc.send_signal(signal.SIGKILL)
        conn.close()
        self.reader.stop()
        second = self.nth_transport_answer(2)
        self.assertRegex(second["range"] or "", r"^bytes=\d+-$")
        held_before_kill = int(second["range"][6:-1])
        self.assertGreater(held_before_kill, 0)
        self.assertEqual(second["status"], 206)

        # A new reader goes on from what the killed one had written.
        (self.remote / "routes.json").write_text("{}")
        self.reader = self.start_reader()
        self.check()
        conn, res = self.reader.post("install?version=" + NEWER, accept="application/x-ndjson")
        lines = [json.loads(line) for line in res.read().decode().splitlines()]
        conn.close()
        self.assertEqual(lines[-1]["phase"], "done", lines)
        third = self.nth_transport_answer(3)
        self.assertEqual(lines[0]["received"], 0)  # the route's first line; then the bytes held
        held = lines[1]["received"]
        self.assertGreater(held, held_before_kill)
        self.assertEqual(third["range"], "bytes=%d-" % held)
        self.assertEqual((third["status"], third["sent"]), (206, size - held))

        # The package is the one the publishing tool made, and nothing else is left in the store.
        self.assertEqual(sorted(os.listdir(self.store)), [NEWER + ".zip"])
        self.assertEqual((self.store / (NEWER + ".zip")).read_bytes(),
                         (self.remote / "v1" / (NEWER + ".zip")).read_bytes())

    def import_package(self, transport):
        return subprocess.run(
            [COMPOSED, "-store", str(self.store), "-base", self.base, "-ca", self.ca, "-language-file",
             str(self.folder / "language"), "--", "-install", str(transport)],
            capture_output=True, encoding="utf-8", timeout=60)

    def test_offline_import_into_the_store_of_a_running_reader(self):
        manifest = self.publish("stick")
        stick = self.folder / "stick"
        stick.mkdir()
        shutil.copy(self.remote / "v1" / (NEWER + ".zip.xz"), stick)
        shutil.copy(self.remote / "v1" / "latest.json", stick)

        done = self.import_package(stick / (NEWER + ".zip.xz"))
        self.assertEqual(done.returncode, 0, done.stderr)
        stored = self.store / (NEWER + ".zip")
        self.assertEqual(done.stdout, "已导入文档资源 %s: %s\n" % (NEWER, stored))
        self.assertEqual(stored.read_bytes(), (self.remote / "v1" / (NEWER + ".zip")).read_bytes())
        self.assertEqual(sorted(os.listdir(self.store)), [NEWER + ".zip"])
        self.assertEqual(self.transport_answers(), [])

        # The running reader takes it up at its next scan, with the check.
        self.assertEqual(self.check(), {"current": NEWER, "latest": NEWER, "size": manifest["size"]})
        conn, res = self.reader.request("GET", "/docs/handbook/")
        self.assertEqual(res.read().decode(), "<p>handbook stick</p>")
        conn.close()

    def test_offline_import_failures_name_the_file_and_leave_the_store_as_it_was(self):
        manifest = self.publish("stick")
        good = (self.remote / "v1" / (NEWER + ".zip.xz")).read_bytes()
        plain = (self.remote / "v1" / (NEWER + ".zip")).read_bytes()
        self.store.mkdir(parents=True)
        (self.store / "20261125000000.zip").write_bytes(b"an older package")

        def snapshot():
            return {p.name: p.read_bytes() for p in self.store.iterdir()}

        def described(data):
            return dict(manifest, size=len(data), sha256=hashlib.sha256(data).hexdigest())

        before = snapshot()
        transport = NEWER + ".zip.xz"
        cut = good[:len(good) // 2]
        damaged = good[:len(good) // 2] + bytes(len(good) - len(good) // 2)
        # (case, file name given, its bytes or None for no file or "folder", latest.json or None, reason with
        # {file} and {latest} for the paths)
        cases = [
            ("missing package", transport, None, manifest, "资源包 {file} 不存在"),
            ("folder given", "", "folder", manifest, "{file} 是文件夹，不是资源包"),
            ("missing manifest", transport, good, None, "找不到 {latest}：描述资源包的 latest.json 须与资源包在同一文件夹"),
            ("unreadable manifest", transport, good, "{", "{latest}: 无效的更新清单"),
            ("truncated xz", transport, cut, manifest,
             "{file} 只有 %d 字节，latest.json 写的是 %d 字节：文件不完整" % (len(cut), len(good))),
            ("longer than the manifest says", transport, good, dict(manifest, size=len(good) - 1),
             "{file} 有 %d 字节，latest.json 写的是 %d 字节" % (len(good), len(good) - 1)),
            ("wrong digest", transport, good, dict(manifest, sha256="0" * 64),
             "{file} 的 SHA-256 与 latest.json 写的 %s 不符" % ("0" * 64)),
            ("plain zip", NEWER + ".zip", plain, described(plain),
             "{file} 是未压缩的 zip 包，不是资源包：需要发布工具写出的 %s" % transport),
            ("not xz", transport, b"not an xz file", described(b"not an xz file"), "{file} 不是 xz 文件"),
            ("damaged xz that the manifest describes", transport, damaged, described(damaged),
             "{file}: xz: compressed data is corrupt"),
            ("wrong unpacked length", transport, good, dict(manifest, unpackedSize=manifest["unpackedSize"] + 1),
             "{file} 解压后不是 latest.json 写的 %d 字节" % (manifest["unpackedSize"] + 1)),
            ("not newer than the built-in version", transport, good, dict(manifest, version=BUILT_IN),
             "资源版本 %s 不比内置版本 %s 新" % (BUILT_IN, BUILT_IN)),
        ]
        for name, given, data, latest, reason in cases:
            with self.subTest(name):
                stick = self.folder / ("stick-" + name.replace(" ", "-"))
                stick.mkdir()
                if data == "folder":
                    (stick / "inner").mkdir()
                    path = stick / "inner"
                else:
                    path = stick / given
                    if data is not None:
                        path.write_bytes(data)
                if isinstance(latest, str):
                    (path.parent / "latest.json").write_text(latest)
                elif latest is not None:
                    (path.parent / "latest.json").write_text(json.dumps(latest))
                done = self.import_package(path)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "")
                line = "导入文档资源失败: " + reason.format(file=path, latest=path.parent / "latest.json")
                self.assertIn(line, done.stderr)
                self.assertEqual(snapshot(), before)

class ThroughAnEnvironmentProxyTest(UpdateFixture):
    """The plain build's requests follow libcurl's environment variables: https_proxy carries a check and an
    install through the proxy, no_proxy sends them past it, and a proxy that fails is named in the log."""

    def setUp(self):
        self.proxy = connect_proxy.start()
        self.addCleanup(self.proxy.stop)
        self.proxy_env = {"https_proxy": self.proxy.url}
        super().setUp()

    def restart_with(self, proxy_env):
        self.reader.stop()
        self.proxy_env = proxy_env
        self.reader = self.start_reader()

    def check_and_install(self):
        manifest = self.publish("proxied")
        self.assertEqual(self.check()["latest"], NEWER)
        conn, res = self.reader.post("install?version=" + NEWER)
        body = res.read().decode()
        conn.close()
        self.assertEqual(res.status, 200, body)
        self.assertEqual(json.loads(body), {"current": NEWER, "latest": NEWER, "size": manifest["size"]})
        served = (self.remote / "requests.log").read_text().split()
        self.assertEqual(served, ["/v1/latest.json", "/v1/%s.zip.xz" % NEWER])

    def test_a_check_and_an_install_go_through_the_proxy(self):
        self.check_and_install()
        self.assertEqual(self.proxy.connects, ["CONNECT 127.0.0.1:%d HTTP/1.1" % self.server.port] * 2)

    def test_the_servers_answer_is_judged_not_the_proxys(self):
        # The tunnel's "200 Connection established" comes first; the server's own 404 is what counts.
        conn, res = self.reader.post("check")
        self.assertEqual(res.status, 502)
        conn.close()
        self.assertIn("文档更新失败: latest.json: HTTP 404", self.reader.wait_for_log("文档更新失败"))
        self.assertEqual(len(self.proxy.connects), 1)

    def test_no_proxy_sends_them_past_it(self):
        self.restart_with({"https_proxy": self.proxy.url, "no_proxy": "127.0.0.1"})
        self.check_and_install()
        self.assertEqual(self.proxy.connects, [])

    def test_a_failing_proxy_is_the_update_failure_with_the_proxy_named(self):
        gone = "http://127.0.0.1:%d" % free_port()
        self.restart_with({"https_proxy": gone})
        conn, res = self.reader.post("check")
        self.assertEqual((res.status, res.read()), (502, b"Update failed\n"))
        conn.close()
        line = "文档更新失败: Get \"%slatest.json\" through proxy %s: " % (self.base, gone)
        self.assertIn(line, self.reader.wait_for_log(line))


if __name__ == "__main__":
    unittest.main()
