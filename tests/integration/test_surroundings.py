"""The real program in broken or hostile surroundings: a per-user task limit, a low soft descriptor limit,
child processes that must not hold our descriptors, and a second interrupt watch in the composed program."""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from readerproc import READER, free_port, wait_for_port

BUILD_DIR = os.environ.get("BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "linux")
COMPOSED = os.environ.get("COMPOSED_SERVER") or os.path.join(BUILD_DIR, "tests", "composed_server")


def get(port, path="/", timeout=5):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.read()


def unused_uid():
    """A user id that no account and no process has, so that its task count starts at zero."""
    in_use = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                in_use.add(os.stat("/proc/" + pid).st_uid)
            except OSError:
                pass
    for uid in range(61000 + os.getpid() % 1000, 65000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if uid not in in_use:
                return uid
    raise RuntimeError("no free user id")


class Surroundings(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("prlimit"),
                         "needs root to run the reader as a user of its own under a task limit")
    def test_starts_serves_and_ends_on_sigterm_under_a_task_limit(self):
        # Eight tasks for the whole user: fewer than the pool wants (one worker per processor). The server
        # starts the threads it must have first, serves with what it gets, and an interrupt still ends the
        # program with status 0.
        program = os.path.join(self.tmp.name, "reader")
        shutil.copy(READER, program)
        os.chmod(self.tmp.name, 0o755)
        uid = unused_uid()
        port = free_port()
        proc = self.start(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                           "prlimit", "--nproc=8", "--", program, "-open=false", "-port=%d" % port])
        self.assertTrue(wait_for_port(port), proc.stderr.read1().decode() if proc.poll() is not None else "")
        for path in ("/", "/docs/handbook/", "/search-index.json"):
            self.assertEqual(get(port, path)[0], 200, path)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err.decode())
        self.assertNotIn("cannot start", err.decode())

    def test_many_idle_connections_beyond_the_usual_soft_descriptor_limit(self):
        # The soft limit starts at 1,024 with a far higher hard one: the reader raises it, so 1,500 idle
        # connections leave room for a normal request.
        port = free_port()
        proc = self.start(["prlimit", "--nofile=1024:4096", "--", READER, "-open=false", "-port=%d" % port])
        self.assertTrue(wait_for_port(port))
        with open("/proc/%d/limits" % proc.pid) as f:
            soft = [line.split()[3] for line in f if line.startswith("Max open files")][0]
        self.assertEqual(soft, "4096")
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(1500):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        status, body = get(port, "/", timeout=10)
        self.assertEqual(status, 200)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)

    def test_a_started_child_holds_none_of_our_descriptors(self):
        # The browser opener is a child of the reader: it must not hold the listener, a connection or a file.
        listing = os.path.join(self.tmp.name, "fds")
        opener = os.path.join(self.tmp.name, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nfor fd in /proc/$$/fd/*; do echo "$fd $(readlink $fd)"; done > "%s.tmp"\n'
                    'mv "%s.tmp" "%s"\n' % (listing, listing, listing))
        os.chmod(opener, 0o755)
        port = free_port()
        env = dict(os.environ, PATH=self.tmp.name + ":/usr/bin:/bin")
        proc = self.start([READER, "-port=%d" % port], env=env)
        self.assertTrue(wait_for_port(port))
        held = socket.create_connection(("127.0.0.1", port), timeout=5)  # a connection open while it starts
        self.addCleanup(held.close)
        for _ in range(500):
            if os.path.exists(listing):
                break
            time.sleep(0.01)
        with open(listing) as f:
            fds = f.read().splitlines()
        ours = [line for line in fds if "socket:" in line or "anon_inode" in line or BUILD_DIR in line]
        self.assertEqual(ours, [], fds)
        parent = [os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)) for fd in os.listdir("/proc/%d/fd" % proc.pid)]
        self.assertTrue(any(target.startswith("socket:") for target in parent), parent)  # there was one to leak
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=10)

    def test_composed_program_without_window_ends_on_every_sigterm(self):
        # Window build started with -open=false: the program's own watch and the headless run's were two
        # threads on the same signals, and SIGTERM reached the ignored one about half of the time.
        for attempt in range(6):
            port = free_port()
            store = os.path.join(self.tmp.name, "store%d" % attempt)
            os.mkdir(store)
            proc = self.start([COMPOSED, "-store", store, "-base", "https://127.0.0.1:1/",
                               "-language-file", os.path.join(self.tmp.name, "language"), "--",
                               "-open=false", "-port=%d" % port])
            self.assertTrue(wait_for_port(port))
            self.assertEqual(get(port)[0], 200)
            proc.send_signal(signal.SIGTERM)
            try:
                out, err = proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                self.fail("attempt %d: SIGTERM did not end the program" % attempt)
            self.assertEqual(proc.returncode, 0, (attempt, err.decode()))


if __name__ == "__main__":
    unittest.main()
