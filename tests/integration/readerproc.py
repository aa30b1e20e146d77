"""Starting the real reader binary on a free loopback port, for the integration tests."""
import os
import socket
import subprocess
import tempfile
import time

READER = os.environ.get("READER") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "linux", "reader")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=5.0, host="127.0.0.1"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Reader:
    """A running reader with a fake browser opener (xdg-open on PATH) that records the URLs it is given."""

    def __init__(self, *flags, port=None, env=None):
        self.port = port or free_port()
        self.tmp = tempfile.TemporaryDirectory()
        self.opened_file = os.path.join(self.tmp.name, "opened")
        opener = os.path.join(self.tmp.name, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened_file)
        os.chmod(opener, 0o755)
        full_env = dict(os.environ)
        full_env["PATH"] = self.tmp.name + ":/usr/bin:/bin"
        full_env.update(env or {})
        args = [READER, "-port=%d" % self.port] + list(flags)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def finish(self, timeout=10):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.tmp.cleanup()
