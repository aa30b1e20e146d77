"""The publishing tool: its files as an independent zip and xz reader sees them, and its refusals."""

import hashlib
import json
import lzma
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", "../../build/linux"))
PUBLISH = BUILD_DIR / "tools" / "publish" / "publish"

SITE = {
    "index.html": b"<p>home</p>",
    "docs/handbook/index.html": b"<p>handbook</p>",
    "search-index.json": b"[]",
    "updates/index.html": b"<p>updates</p>",
    "de/docs/handbook/index.html": "<p>Handbuch für Ämter</p>".encode(),
    "assets/logo.bin": bytes(range(256)) * 300,
}


def write_site(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (root / "empty-folder").mkdir()


def publish(*args, umask=None):
    return subprocess.run([str(PUBLISH), *map(str, args)], capture_output=True, encoding="utf-8",
                          errors="replace", timeout=600, umask=-1 if umask is None else umask)


def as_nobody():
    """The command prefix that runs a program as the user nobody, or None where this test cannot switch."""
    if os.geteuid() != 0:
        return None
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    if shutil.which("runuser"):
        return ["runuser", "-u", "nobody", "--"]
    return None


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        self.site = self.root / "site"
        self.out = self.root / "out"

    def tearDown(self):
        self.tmp.cleanup()

    def test_writes_package_transport_file_and_manifest(self):
        write_site(self.site, SITE)
        version = "20270101000000"
        result = publish("-site", self.site, "-version", version, "-out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                         ["20270101000000.zip", "20270101000000.zip.xz", "latest.json"])

        transport = (self.out / "20270101000000.zip.xz").read_bytes()
        package = (self.out / "20270101000000.zip").read_bytes()
        manifest_text = (self.out / "latest.json").read_text()
        self.assertTrue(manifest_text.startswith('{"format":1,"version":"20270101000000","size":'), manifest_text)
        self.assertEqual(json.loads(manifest_text), {
            "format": 1,
            "version": version,
            "size": len(transport),
            "unpackedSize": len(package),
            "sha256": hashlib.sha256(transport).hexdigest(),
        })

        decompressor = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        self.assertEqual(decompressor.decompress(transport), package)
        self.assertEqual(decompressor.check, lzma.CHECK_CRC64)

        with zipfile.ZipFile(self.out / "20270101000000.zip") as z:
            self.assertIsNone(z.testzip())  # every CRC-32 right
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], sorted(SITE))  # files only, no folder entries
            for info in infos:
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED, info.filename)
                self.assertEqual(info.external_attr >> 16 & 0o170000, 0o100000, info.filename)
                self.assertEqual(z.read(info), SITE[info.filename])

    def test_published_files_are_readable_by_a_web_server_running_as_another_user(self):
        prefix = as_nobody()
        if prefix is None:
            self.skipTest("needs root and setpriv or runuser to read as nobody")
        write_site(self.site, SITE)
        os.chmod(self.root, 0o755)  # the temporary folder is the test's own (0700)
        result = publish("-site", self.site, "-version", "20270101000000", "-out", self.out, umask=0o022)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("latest.json", "20270101000000.zip", "20270101000000.zip.xz"):
            with self.subTest(name):
                path = self.out / name
                self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o644)
                read = subprocess.run(prefix + ["cat", str(path)], capture_output=True, timeout=60)
                self.assertEqual(read.returncode, 0, read.stderr)
                self.assertTrue(read.stdout == path.read_bytes())

    def test_more_entries_than_a_plain_end_record_counts_use_zip64(self):
        files = dict(SITE)
        for i in range(65600):  # the plain end record counts at most 65,535
            files[f"many/{i % 100}/{i}.html"] = b"x"
        write_site(self.site, files)
        result = publish("-site", self.site, "-version", "20270101000000", "-out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        data = (self.out / "20270101000000.zip").read_bytes()
        self.assertIn(b"PK\x06\x06", data[-200:])  # the Zip64 end record
        with zipfile.ZipFile(self.out / "20270101000000.zip") as z:
            self.assertEqual(len(z.infolist()), len(files))
            self.assertEqual(z.read("many/99/65599.html"), b"x")

    def test_links_to_files_and_folders_are_packed_as_what_they_point_to(self):
        write_site(self.site, SITE)
        elsewhere = self.site.parent / "elsewhere"
        (elsewhere / "guide").mkdir(parents=True)
        (elsewhere / "guide" / "index.html").write_bytes(b"<p>guide</p>")
        (elsewhere / "logo.svg").write_bytes(b"<svg/>")
        (self.site / "docs" / "guide").symlink_to(elsewhere / "guide", target_is_directory=True)
        (self.site / "logo.svg").symlink_to(elsewhere / "logo.svg")
        result = publish("-site", self.site, "-version", "20270101000000", "-out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.out / "20270101000000.zip") as z:
            self.assertEqual(z.read("docs/guide/index.html"), b"<p>guide</p>")
            self.assertEqual(z.read("logo.svg"), b"<svg/>")

    def test_refuses_what_the_reader_would_refuse(self):
        empty_index = dict(SITE, **{"index.html": b""})
        cases = [
            ("missing search index", {k: v for k, v in SITE.items() if k != "search-index.json"},
             "缺少文档资源 search-index.json"),
            ("empty index.html", empty_index, "缺少文档资源 index.html"),
            ("name that is not UTF-8", None, "资源条目格式无效"),
        ]
        for what, files, message in cases:
            with self.subTest(what):
                site = self.root / what.replace(" ", "-")
                out = self.root / ("out-" + what.replace(" ", "-"))
                if files is None:
                    write_site(site, SITE)
                    (site / os.fsdecode(b"bad-\xff.html")).write_bytes(b"x")
                else:
                    write_site(site, files)
                result = publish("-site", site, "-version", "20270101000000", "-out", out)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), message)
                self.assertEqual(list(out.iterdir()) if out.exists() else [], [])

    def test_usage_errors(self):
        write_site(self.site, SITE)
        for args in (["-site", self.site, "-out", self.out],
                     ["-site", self.site, "-version", "2027010100000", "-out", self.out],
                     ["-site", self.site, "-version", "20270101000000", "-out", self.out, "-compress", "9"]):
            with self.subTest(args=args):
                result = publish(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertFalse(self.out.exists())


if __name__ == "__main__":
    unittest.main()
