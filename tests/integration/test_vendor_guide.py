"""The README's vendor rehearsal, run as written: the shell block between its markers, with the rehearsal's
folder, ports and site of this run. It makes a certificate, publishes the site, starts the local HTTPS
server, builds a test build pointed at it and ends with that reader checking and installing the release."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
import zipfile

from readerproc import free_port

SOURCE_DIR = pathlib.Path(os.environ.get("SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", SOURCE_DIR / "build" / "linux"))
VERSION = "20261201000000"  # not ahead of the clock: readers refuse that
BUILT_IN = "20261118225453"


def rehearsal_script():
    readme = (SOURCE_DIR / "README.md").read_text()
    found = re.search(r"<!-- rehearsal -->\n```sh\n(.*?)```\n<!-- end of rehearsal -->", readme, re.S)
    if not found:
        raise AssertionError("README.md has no rehearsal block")
    return found.group(1)


class VendorRehearsalTest(unittest.TestCase):
    def test_the_rehearsal_ends_with_the_test_build_installing_the_release(self):
        if shutil.which("ninja") is None or shutil.which("openssl") is None:
            self.skipTest("the rehearsal needs ninja and openssl")
        script = rehearsal_script()
        # The guide's own build folder is used as it says; only the tool is taken from this build.
        script = script.replace("build/linux/tools/publish/publish", str(BUILD_DIR / "tools" / "publish" / "publish"))
        with tempfile.TemporaryDirectory() as tmp:
            folder = pathlib.Path(tmp)
            site = folder / "site"
            shutil.copytree(SOURCE_DIR / "site", site)
            handbook = site / "en" / "docs" / "handbook" / "index.html"
            handbook.write_text(handbook.read_text().replace("</h1>", " (rehearsed)</h1>", 1))
            env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
            env.update(REHEARSAL=str(folder / "rehearsal"), PORT=str(free_port()), READER_PORT=str(free_port()),
                       VERSION=VERSION, SITE=str(site))
            proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=SOURCE_DIR, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, encoding="utf-8", start_new_session=True)
            try:
                out, err = proc.communicate(timeout=1500)
            finally:
                # What the script started (its server, its reader) ends with it, also when it fails midway.
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.assertEqual(proc.returncode, 0, err)
            # What publish and the server say, then the two answers of the update routes and the new tag.
            self.assertRegex(out, r"(?m)^%s: \d+ files, package \d+ bytes, transport \d+ bytes" % VERSION)
            answers = [line for line in out.splitlines() if line.startswith("{") or line.lower().startswith("etag")]
            self.assertEqual(len(answers), 3, out)
            self.assertRegex(answers[0], r'^\{"current":"%s","latest":"%s","size":\d+\}$' % (BUILT_IN, VERSION))
            self.assertRegex(answers[1], r'^\{"current":"%s","latest":"%s","size":\d+\}$' % (VERSION, VERSION))
            self.assertEqual(answers[2].strip().lower(), 'etag: "docs-%s"' % VERSION)
            store = folder / "rehearsal" / "cache" / "Corvane" / "OfflineDocs" / "content-v1"
            self.assertEqual(sorted(os.listdir(store)), [VERSION + ".zip"])
            with zipfile.ZipFile(store / (VERSION + ".zip")) as package:
                self.assertIn(b"Handbook (rehearsed)</h1>", package.read("en/docs/handbook/index.html"))


if __name__ == "__main__":
    unittest.main()
