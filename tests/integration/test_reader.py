"""The reader program as a user starts it: flags, exit statuses, log lines, hand-over, time-outs."""
import re
import signal
import socket
import subprocess
import time
import unittest

from readerproc import READER, Reader, free_port, wait_for_port

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def messages(stderr):
    out = []
    for line in stderr.splitlines():
        m = LINE.match(line)
        if m:
            out.append(m.group(1))
    return out


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "5", *args], capture_output=True, text=True)


class ReaderProgram(unittest.TestCase):
    def tearDown(self):
        for r in getattr(self, "readers", []):
            r.stop()

    def start(self, *flags, **kw):
        r = Reader(*flags, **kw)
        self.readers = getattr(self, "readers", []) + [r]
        return r

    def test_version_prints_and_opens_no_port(self):
        port = free_port()
        r = self.start("-version", "-open=false", port=port)
        code, out, err = r.finish()
        self.assertEqual((code, out, err), (0, "20261118225453\n", ""))
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))  # still free

    def test_flag_errors_and_help(self):
        for flags, code in ((["-nope"], 2), (["-port=x"], 2), (["-h"], 0), (["-help"], 0)):
            p = subprocess.run([READER, *flags], capture_output=True, text=True, timeout=10)
            self.assertEqual(p.returncode, code, flags)
            self.assertEqual(p.stdout, "")
            self.assertIn("-port int", p.stderr)
        p = subprocess.run([READER, "-nope"], capture_output=True, text=True)
        self.assertTrue(p.stderr.startswith("flag provided but not defined: -nope\n"))

    def test_headless_serves_logs_ready_lines_and_ends_on_interrupt(self):
        r = self.start("-open=false")
        self.assertTrue(wait_for_port(r.port))
        self.assertEqual(curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                              r.url("/docs/a/../handbook/?q=1")).stdout, "200")
        time.sleep(0.5)
        r.proc.send_signal(signal.SIGINT)
        code, out, err = r.finish()
        self.assertEqual(code, 0)
        got = messages(err)
        url = "http://127.0.0.1:%d" % r.port
        ready = [m for m in got if not m.startswith("GET ")]
        self.assertEqual(ready, ["version 20261118225453", "离线文档已就绪: " + url])
        self.assertIn("GET /docs/a/../handbook/ 200", " ".join(got))
        self.assertEqual(r.opened(), [])

    def test_opens_the_browser_after_start(self):
        r = self.start()
        self.assertTrue(wait_for_port(r.port))
        time.sleep(0.8)
        self.assertEqual(r.opened(), ["http://127.0.0.1:%d" % r.port])
        r.proc.send_signal(signal.SIGINT)
        code, _, err = r.finish()
        self.assertEqual(code, 0)
        self.assertEqual(messages(err)[:2], ["version 20261118225453", "离线文档已就绪: http://127.0.0.1:%d" % r.port])

    def test_missing_browser_opener_is_a_warning(self):
        r = self.start(env={"PATH": "/nonexistent"})
        self.assertTrue(wait_for_port(r.port))
        time.sleep(0.8)
        r.proc.send_signal(signal.SIGINT)
        code, _, err = r.finish()
        self.assertEqual(code, 0)
        self.assertTrue(messages(err)[0].startswith("[警告] 自动打开浏览器失败: "), err)

    def test_second_instance_hands_over_to_the_first(self):
        first = self.start("-open=false")
        self.assertTrue(wait_for_port(first.port))
        # A proxy in the environment is for the outside world; the probe asks the local instance directly.
        dead_proxy = "http://127.0.0.1:9"
        second = self.start("-open=false", port=first.port, env={"http_proxy": dead_proxy, "HTTP_PROXY": dead_proxy})
        code, _, err = second.finish()
        url = "http://127.0.0.1:%d" % first.port
        self.assertEqual(code, 0)
        self.assertIn("检测到已有实例运行，直接打开 " + url, messages(err))
        self.assertEqual(second.opened(), [url])
        first.proc.send_signal(signal.SIGINT)
        _, _, first_err = first.finish()
        self.assertIn("GET / 200", " ".join(messages(first_err)))

    def test_fatal_lines(self):
        # A host given in brackets gets a second pair and cannot be listened on.
        r = self.start("-open=false", "-host=[::1]")
        code, _, err = r.finish()
        self.assertEqual(code, 1)
        self.assertTrue(any(m.startswith("服务异常退出: ") for m in messages(err)), err)

        # The port is held by something that never answers HTTP: the probe gives up after 2 seconds.
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(16)
            start = time.monotonic()
            r = self.start("-open=false", port=holder.getsockname()[1])
            code, _, err = r.finish()
            self.assertEqual(code, 1)
            self.assertGreater(time.monotonic() - start, 1.5)
            fatal = [m for m in messages(err) if m.startswith("服务异常退出: ")]
            self.assertEqual(len(fatal), 1, err)
            self.assertIn("address already in use", fatal[0])

    def test_ipv6_loopback(self):
        r = self.start("-open=false", "-host=::1")
        if not wait_for_port(r.port, host="::1"):
            self.skipTest("no IPv6 loopback here")
        self.assertEqual(curl("-g", "-o", "/dev/null", "-w", "%{http_code}", "http://[::1]:%d/" % r.port).stdout, "200")
        time.sleep(0.5)
        r.proc.send_signal(signal.SIGINT)
        _, _, err = r.finish()
        self.assertIn("离线文档已就绪: http://[::1]:%d" % r.port, messages(err))

    def test_slow_header_is_cut_off_while_others_are_answered(self):
        r = self.start("-open=false")
        self.assertTrue(wait_for_port(r.port))
        slow = [socket.create_connection(("127.0.0.1", r.port)) for _ in range(20)]
        for s in slow:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # never finishes its header
        for _ in range(5):
            self.assertEqual(curl("-o", "/dev/null", "-w", "%{http_code}", r.url()).stdout, "200")
        start = time.monotonic()
        slow[0].settimeout(15)
        self.assertEqual(slow[0].recv(100), b"")  # closed by the server after the 10-second header limit
        waited = time.monotonic() - start
        self.assertGreater(waited, 8)
        self.assertLess(waited, 12)
        for s in slow:
            s.close()


if __name__ == "__main__":
    unittest.main()
