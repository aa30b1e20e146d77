"""The committed site/ is exactly what tools/sitegen makes from its sources, and has the layout the reader
and the update rules rely on."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SITE = os.path.join(SOURCE_DIR, "site")
LOCALES = ["zh-Hant", "en", "vi", "ja", "ko", "es", "pt-BR", "ru", "fr", "de"]
REQUIRED = ["index.html", "docs/handbook/index.html", "search-index.json", "updates/index.html"]


def tree(root):
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return files


class SiteMatchesSources(unittest.TestCase):
    def test_regenerated_site_is_byte_identical(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "sitegen", "sitegen.py"), "--out", out],
                           check=True, stdout=subprocess.DEVNULL)
            fresh, committed = tree(out), tree(SITE)
        self.assertEqual(sorted(set(fresh) - set(committed)), [], "files the sources make but site/ lacks")
        self.assertEqual(sorted(set(committed) - set(fresh)), [], "files in site/ that no source makes")
        changed = sorted(path for path in fresh if fresh[path] != committed[path])
        self.assertEqual(changed, [], "files that differ from their sources (run tools/sitegen/sitegen.py)")


class SiteLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tree(SITE)

    def test_every_language_holds_the_required_entries(self):
        for prefix in [""] + [tag + "/" for tag in LOCALES]:
            for entry in REQUIRED + ["404.html", "api/latest-version", "sitemap.xml", "search/index.html"]:
                self.assertIn(prefix + entry, self.files)
        for entry in [".nojekyll", ".DS_Store", "llms.txt", "llms-full.txt", "en/llms.txt", "en/llms-full.txt"]:
            self.assertIn(entry, self.files)
        # Only the top level and en carry the Markdown copies.
        markdown_folders = {path.split("/")[0] for path in self.files if path.endswith(".md")}
        self.assertEqual(markdown_folders, {"docs", "en"})

    def test_hashed_names_follow_contents(self):
        by_name = {}
        for path, data in self.files.items():
            name = path.rsplit("/", 1)[-1]
            short = re.fullmatch(r"(?:[\w~-]+)\.([0-9a-f]{8})\.(?:js|css)", name)
            long = re.fullmatch(r"[\w-]+-([0-9a-f]{32})\.\w+", name)
            if short:
                self.assertEqual(short.group(1), hashlib.sha256(data).hexdigest()[:8], path)
            elif long:
                self.assertEqual(long.group(1), hashlib.md5(data).hexdigest(), path)
            elif "/assets/" in "/" + path:
                self.fail("asset without a content-hashed name: " + path)
            if short or long:
                by_name.setdefault(name, set()).add(data)
        self.assertEqual([name for name, contents in by_name.items() if len(contents) > 1], [])

    def test_each_language_has_its_own_main_bundle_and_the_site_stays_small(self):
        mains = {path for path in self.files if re.search(r"(^|/)assets/js/main\.[0-9a-f]{8}\.js$", path)}
        self.assertEqual(len({path.rsplit("/", 1)[-1] for path in mains}), 11)
        self.assertLess(sum(len(data) for data in self.files.values()), 5 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main()
