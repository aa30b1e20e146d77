"""Kills at random points of content updates: a resumed download, an install from the update route and an
offline import (-install), each process killed with SIGKILL. The store must stay valid (no half package
under a version's name), the next scan must leave no work folder behind, and a folder of the user's beside
the store, linked from where the store keeps its downloads, must stay byte for byte as it was."""

import json
import os
import pathlib
import random
import signal
import subprocess
import time
import unittest

from test_update_composed import COMPOSED, NEWER, PUBLISH, Composed, distribution

KILLS = 45


def snapshot(folder):
    """Every entry below the folder with its bytes (links as their target), links never followed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath) / name
            rel = str(path.relative_to(folder))
            if path.is_symlink():
                out[rel] = "-> " + os.readlink(path)
            elif path.is_file():
                out[rel] = path.read_bytes()
            else:
                out[rel] = "folder"
    return out


class KilledUpdatesTest(unittest.TestCase):
    def setUp(self):
        distribution(self)
        self.readers = []

    def tearDown(self):
        for reader in self.readers:
            if reader.proc.poll() is None:
                reader.stop()

    def start_reader(self):
        reader = Composed(self.store, self.base, self.ca, self.folder)
        self.readers.append(reader)
        return reader

    def post(self, reader, route, accept=None):
        conn, res = reader.post(route, accept=accept)
        return conn, res

    def route_install(self, rng, resumed):
        """A reader that checks and installs, killed at a random moment of the install (for a resumed
        download: once its first progress line names bytes already held)."""
        reader = self.start_reader()
        # Its scan at start removed what a killed process left: no other process runs now.
        self.assertEqual(self.work_folders(), [])
        conn, res = self.post(reader, "check")
        res.read()
        conn.close()
        conn, res = self.post(reader, "install?version=" + NEWER, accept="application/x-ndjson")
        if resumed:
            # The route's line with 0, then the bytes held (or the first chunk, when none were).
            res.readline()
            res.readline()
        time.sleep(rng.uniform(0, 0.4))
        reader.proc.send_signal(signal.SIGKILL)
        conn.close()
        reader.stop()

    def offline_import(self, rng, transport):
        proc = subprocess.Popen(
            [COMPOSED, "-store", str(self.store), "-base", self.base, "-ca", self.ca, "-language-file",
             str(self.folder / "language"), "--", "-install", str(transport)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.25))
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def work_folders(self):
        return [p.name for p in self.store.iterdir() if p.name.startswith(".update-") and p.name != ".update-resume"]

    def check_store(self, package):
        """No half package under a version's name: a stored package is the published one. It is removed so
        that the next round installs again."""
        for entry in self.store.iterdir() if self.store.exists() else []:
            if entry.name.endswith(".zip") and not entry.is_symlink():
                self.assertEqual(entry.read_bytes(), package, entry.name)
                entry.unlink()

    def test_killed_installs_leave_a_valid_store_and_nothing_outside_it(self):
        site = self.folder / "site"
        for name, data in {"index.html": b"<p>home</p>", "docs/handbook/index.html": b"<p>handbook</p>",
                           "search-index.json": b"[]", "updates/index.html": b"<p>updates</p>",
                           "downloads/blob.bin": os.urandom(3 << 20)}.items():
            (site / name).parent.mkdir(parents=True, exist_ok=True)
            (site / name).write_bytes(data)
        done = subprocess.run([str(PUBLISH), "-site", str(site), "-version", NEWER, "-out", str(self.remote / "v1")],
                              capture_output=True, encoding="utf-8")
        self.assertEqual(done.returncode, 0, done.stderr)
        package = (self.remote / "v1" / (NEWER + ".zip")).read_bytes()
        transport = self.remote / "v1" / (NEWER + ".zip.xz")
        # The download trickles, so that kills land in it as well as after it.
        (self.remote / "routes.json").write_text(json.dumps(
            {"/v1/%s.zip.xz" % NEWER: {"chunk": 1 << 16, "chunkDelay": 0.004}}))

        # The user's folder beside the store, linked from where the store keeps its downloads, with files
        # named as the store's own would be.
        decoy = self.folder / "store" / "decoy"
        (decoy / "inner").mkdir(parents=True)
        manifest = json.loads((self.remote / "v1" / "latest.json").read_text())
        (decoy / ("%s-%s.xz" % (NEWER, manifest["sha256"]))).write_bytes(b"the user's bytes")
        (decoy / ("%s-%s.json" % (NEWER, manifest["sha256"]))).write_text('{"etag":"\\"x\\"","lastModified":""}')
        (decoy / "inner" / "notes.txt").write_text("notes")
        self.store.mkdir(parents=True)
        (self.store / ".update-resume").symlink_to(decoy, target_is_directory=True)
        before = snapshot(decoy)

        rng = random.Random(os.environ.get("KILL_SEED") or time.time_ns())
        started = time.monotonic()
        left_by_kills = 0
        for i in range(KILLS):
            kind = i % 3
            if kind == 2:
                self.offline_import(rng, transport)
            else:
                self.route_install(rng, resumed=kind == 1)
            self.check_store(package)
            left_by_kills += len(self.work_folders())
        elapsed = time.monotonic() - started

        # The next scan (at start) removes every work folder that no process holds.
        reader = self.start_reader()
        conn, res = self.post(reader, "check")
        self.assertEqual(res.status, 200, res.read())
        res.read()
        conn.close()
        self.assertEqual(self.work_folders(), [])
        self.assertEqual(snapshot(decoy), before)

        # And the store still takes an update to its end.
        (self.remote / "routes.json").write_text("{}")
        conn, res = self.post(reader, "install?version=" + NEWER, accept="application/x-ndjson")
        lines = [json.loads(line) for line in res.read().decode().splitlines()]
        conn.close()
        self.assertEqual(lines[-1]["phase"], "done", lines)
        self.assertEqual(sorted(os.listdir(self.store)), [NEWER + ".zip"])
        self.assertEqual((self.store / (NEWER + ".zip")).read_bytes(), package)
        self.assertEqual(snapshot(decoy), before)
        answers = [json.loads(line) for line in (self.remote / "requests.jsonl").read_text().splitlines()]
        resumed = sum(1 for a in answers if a["path"].endswith(".zip.xz") and a["range"])
        print("%d kills in %.1f s; resumed downloads: %d; work folders left by them: %d"
              % (KILLS, elapsed, resumed, left_by_kills))


if __name__ == "__main__":
    unittest.main()
