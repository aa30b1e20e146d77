"""reader.exe under Wine, with real clients on the Linux side: the version line's exact
bytes, serving and an interrupt, the hand-over to a running instance, a port held by a program that does
not answer, and a user folder with a Chinese name, all headless (-open=false: reader.exe is a window build).
The browser opener is a stand-in rundll32.exe that records its raw command line (FAKE_BIN, put first on
Wine's search path)."""

import http.client
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

WINE_RUN = os.environ["WINE_RUN"]
WINE_PREFIX = os.environ["WINE_PREFIX"]
READER = os.environ["READER_EXE"]
CONSOLE_HOST = os.environ["CONSOLE_HOST"]
FAKE_BIN = pathlib.Path(os.environ["FAKE_BIN"])
VERSION = "20261118225453"


def windows_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + str(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def messages(stderr):
    """The log lines without their date and time."""
    return [line.split(" ", 2)[2] for line in stderr.split("\n") if line.count(" ") >= 2]


class ReaderUnderWine(unittest.TestCase):
    def setUp(self):
        self.opened_file = FAKE_BIN / "opened.txt"
        self.opened_file.unlink(missing_ok=True)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()

    def env(self, **extra):
        env = dict(os.environ)
        env.update({"WINEPATH": windows_path(FAKE_BIN), "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
        env.update(extra)
        return env

    def start(self, *flags, console=False, shortcut=False, env=None):
        """reader.exe with the flags; with console=True as the child of a console program, which is how
        a Ctrl+C reaches a windowed program; with shortcut=True as a shortcut starts it (no console, no
        standard streams)."""
        program = [CONSOLE_HOST, READER] if console else [READER]
        if shortcut:
            program = [CONSOLE_HOST, "--as-shortcut", READER]
        p = subprocess.Popen([WINE_RUN, WINE_PREFIX] + program + list(flags), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env or self.env())
        self.procs.append(p)
        return p

    def finish(self, p, timeout=30):
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err.decode("utf-8")

    def opened(self):
        """Each start's raw command line after the program's name (which is checked to be rundll32's)."""
        try:
            lines = self.opened_file.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []
        rest = []
        for line in lines:
            if line.startswith('"'):
                program, _, after = line[1:].partition('"')
                after = after[1:] if after.startswith(" ") else after
            else:
                program, _, after = line.partition(" ")
            self.assertTrue(program.lower().endswith("\\rundll32.exe"), line)
            rest.append(after)
        return rest

    def reader_pid(self, port):
        """The Linux process of the reader.exe that serves the port (a console program's child is a
        process of its own)."""
        mark = ("-port=%d" % port).encode()
        for entry in pathlib.Path("/proc").iterdir():
            try:
                cmdline = (entry / "cmdline").read_bytes()
            except (OSError, ValueError):
                continue
            if b"reader.exe" in cmdline and mark in cmdline and b"console_host" not in cmdline:
                return int(entry.name)
        return None

    def get(self, port, path="/"):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def test_version_prints_exactly_the_version_and_a_line_feed(self):
        for flags in (["-version"], ["-port=1", "-version", "-open=false"]):
            code, out, err = self.finish(self.start(*flags))
            self.assertEqual(code, 0, err)
            self.assertEqual(out, (VERSION + "\n").encode(), "standard output must be in binary mode")
            self.assertEqual(err, "")

    def test_serves_and_an_interrupt_ends_it_with_status_0(self):
        port = free_port()
        p = self.start("-open=false", "-port=%d" % port, console=True)
        self.assertTrue(wait_for_port(port), "reader.exe did not listen")
        status, body = self.get(port, "/docs/handbook/")
        self.assertEqual(status, 200)
        self.assertIn("手册".encode(), body)
        time.sleep(0.5)  # the ready lines come 0.3 s after the start
        pid = self.reader_pid(port)
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGINT)
        code, _, err = self.finish(p)
        self.assertEqual(code, 0, err)
        self.assertNotIn("\r", err, "log lines are the same bytes as on Linux")
        lines = messages(err)
        self.assertIn("version " + VERSION, lines)
        self.assertIn("离线文档已就绪: http://127.0.0.1:%d" % port, lines)
        self.assertTrue(any(l.startswith("GET /docs/handbook/ 200 ") for l in lines), err)
        self.assertEqual(self.opened(), [], "-open=false opens nothing")

    def test_without_standard_error_the_log_goes_to_a_bounded_file_in_the_cache_folder(self):
        local = pathlib.Path(tempfile.mkdtemp(prefix="localappdata-", dir=FAKE_BIN.parent))
        self.addCleanup(shutil.rmtree, local, True)
        folder = local / "Corvane" / "OfflineDocs"
        folder.mkdir(parents=True)
        limit = 1 << 20
        filler = b"2026/01/05 14:03:27 an earlier line\n"
        (folder / "reader.log").write_bytes(filler * ((limit - 150) // len(filler)))
        (folder / "reader.log.1").write_bytes(b"the oldest lines\n")
        port = free_port()
        p = self.start("-open=false", "-port=%d" % port, shortcut=True, env=self.env(CORVANE_TEST_LOCALAPPDATA=windows_path(local)))
        self.assertTrue(wait_for_port(port), "reader.exe did not listen")
        for _ in range(5):
            self.assertEqual(self.get(port, "/docs/handbook/")[0], 200)

        def logged():
            return (folder / "reader.log.1").read_bytes() + (folder / "reader.log").read_bytes()

        ready = ("离线文档已就绪: http://127.0.0.1:%d" % port).encode()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (logged().count(b"GET /docs/handbook/ 200 ") < 5 or ready not in logged()):
            time.sleep(0.1)
        os.kill(self.reader_pid(port), signal.SIGKILL)
        self.finish(p)
        older, current = (folder / "reader.log.1").read_bytes(), (folder / "reader.log").read_bytes()
        # The full file moved aside whole, the oldest one gone; both below the limit.
        self.assertTrue(older.startswith(filler), older[:80])
        self.assertNotIn(b"the oldest lines", older + current)
        self.assertLess(len(older), limit)
        self.assertLess(len(current), limit)
        lines = [line for line in messages((older + current).decode("utf-8")) if line != "an earlier line"]
        self.assertIn("离线文档已就绪: http://127.0.0.1:%d" % port, lines)
        self.assertEqual(sum(line.startswith("GET /docs/handbook/ 200 ") for line in lines), 5, lines)
        self.assertTrue(current.endswith(b"\n") and b"\r" not in current)

    def test_second_instance_hands_over_to_the_first(self):
        port = free_port()
        first = self.start("-open=false", "-port=%d" % port)
        self.assertTrue(wait_for_port(port))
        code, _, err = self.finish(self.start("-open=false", "-port=%d" % port))
        url = "http://127.0.0.1:%d" % port
        self.assertEqual(code, 0, err)
        self.assertIn("检测到已有实例运行，直接打开 " + url, messages(err))
        # rundll32 reads its command line itself: its entry argument must not be quoted.
        self.assertEqual(self.opened(), ["url.dll,FileProtocolHandler " + url])
        first.kill()
        _, _, first_err = self.finish(first)
        self.assertIn("GET / 200", " ".join(messages(first_err)), "the probe is an ordinary GET of /")

    def test_port_held_by_a_silent_program_is_fatal(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(16)
            start = time.monotonic()
            code, _, err = self.finish(self.start("-open=false", "-port=%d" % holder.getsockname()[1]))
            self.assertEqual(code, 1, err)
            self.assertGreater(time.monotonic() - start, 1.5, "the probe waits 2 seconds")
            fatal = [m for m in messages(err) if m.startswith("服务异常退出: ")]
            self.assertEqual(len(fatal), 1, err)
            self.assertIn("bind", fatal[0])

    def test_chinese_user_folders(self):
        # reader.exe is a window build: it serves headless only with -open=false, and then opens no browser
        # at start (the hand-over above still starts one); tests/windows/test_reader.py has its window mode.
        with tempfile.TemporaryDirectory() as tmp:
            local = pathlib.Path(tmp) / "用户" / "本地数据"
            roaming = pathlib.Path(tmp) / "用户" / "漫游"
            local.mkdir(parents=True)
            roaming.mkdir(parents=True)
            port = free_port()
            p = self.start("-open=false", "-port=%d" % port,
                           env=self.env(LocalAppData=windows_path(local), AppData=windows_path(roaming)))
            self.assertTrue(wait_for_port(port))
            self.assertEqual(self.get(port)[0], 200)
            p.kill()
            _, _, err = self.finish(p)
            self.assertNotIn("无法", err)


if __name__ == "__main__":
    unittest.main()
