"""The reader with a standard error that cannot be written: a pipe that nobody reads, and one whose reader
has gone. The log must hold up neither the site nor the end of the program."""
import http.client
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from readerproc import READER, free_port, wait_for_port

DROPPED = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[警告\] 日志输出受阻，丢弃了 (\d+) 行日志$", re.M)


class BlockedLog(unittest.TestCase):
    def start(self, stderr):
        port = free_port()
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        env = dict(os.environ, HOME=home.name, XDG_CACHE_HOME=home.name, XDG_CONFIG_HOME=home.name)
        proc = subprocess.Popen([READER, "-open=false", "-port=%d" % port], stdout=subprocess.DEVNULL,
                                stderr=stderr, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for_port(port))
        return proc, port

    def serve_many(self, port, count, path_length):
        """Requests with long paths on one kept-alive connection, each answered: far more log than a pipe
        and the log's buffers hold."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        path = "/" + "p" * path_length
        for _ in range(count):
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        conn.close()

    def interrupt(self, proc):
        """SIGINT ends the program with status 0 however its log stands (the bound: a hang, not a speed)."""
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=5), 0)

    def test_a_pipe_nobody_reads_holds_up_neither_serving_nor_the_end(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        proc, port = self.start(write_end)
        os.close(write_end)
        # Some 40 MB of log lines into a 64 KiB pipe.
        self.serve_many(port, 2500, 16000)
        self.interrupt(proc)

    def test_lines_dropped_while_the_pipe_was_full_are_counted_once_it_drains(self):
        read_end, write_end = os.pipe()
        proc, port = self.start(write_end)
        os.close(write_end)
        self.serve_many(port, 2500, 16000)
        # Now the pipe is read: the writer gets on, and a line says how many lines were lost.
        got = []
        reader = threading.Thread(target=lambda: got.append(drain(read_end)))
        reader.start()
        self.serve_many(port, 1, 10)
        time.sleep(0.5)
        self.interrupt(proc)
        reader.join(timeout=10)
        os.close(read_end)
        text = got[0].decode("utf-8", "replace")
        dropped = [int(n) for n in DROPPED.findall(text)]
        self.assertTrue(dropped, text[-2000:])
        self.assertGreater(sum(dropped), 0)
        # The lines that got out are whole.
        lines = text.splitlines()
        self.assertTrue(all(re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", l) for l in lines))
        self.assertTrue(all(l.endswith(("µs", "ms", "s")) or not l[20:].startswith("GET ") for l in lines))

    def test_a_pipe_whose_reader_has_gone_ends_nothing(self):
        read_end, write_end = os.pipe()
        os.close(read_end)  # every write to standard error fails with a broken pipe, from the start on
        proc, port = self.start(write_end)
        os.close(write_end)
        time.sleep(0.5)  # the ready lines of start-up go to the broken pipe too
        self.serve_many(port, 200, 100)
        self.assertIsNone(proc.poll())
        self.interrupt(proc)


def drain(fd):
    chunks = []
    while True:
        b = os.read(fd, 1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


if __name__ == "__main__":
    unittest.main()
