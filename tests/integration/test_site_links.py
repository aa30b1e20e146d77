"""Walks every page of the carried site through the real reader and checks that each local reference a
page makes (scripts, style sheets, pictures, links, the chunks its runtime loads, its search index) is
answered with the file it names, not with the fallback page."""

import http.client
import json
import os
import posixpath
import re
import socket
import subprocess
import time
import unittest
import urllib.parse
from html.parser import HTMLParser

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
READER = os.environ.get("READER", os.path.join(SOURCE_DIR, "build", "linux", "reader"))
SITE = os.path.join(SOURCE_DIR, "site")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class References(HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value and (name == "src" or (name == "href" and tag in ("a", "link"))):
                self.found.append(value)


def page_address(path):
    """The address a page is reached by: folders with a trailing slash, other files by name."""
    if path == "index.html":
        return "/"
    if path.endswith("/index.html"):
        return "/" + path[: -len("index.html")]
    return "/" + path


def file_for(address):
    """The site file an address names, or None when it names nothing."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(address).path)
    name = posixpath.normpath(path).lstrip("/")
    for candidate in (name, posixpath.join(name, "index.html")):
        full = os.path.join(SITE, candidate)
        if candidate and os.path.isfile(full):
            return candidate
    return None


class SiteLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.reader = subprocess.Popen([READER, "-open=false", "-port=%d" % cls.port],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or cls.reader.poll() is not None:
                    raise RuntimeError("reader did not start")
                time.sleep(0.05)
        cls.connection = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=10)
        cls.answers = {}
        cls.pages = sorted(os.path.relpath(os.path.join(folder, name), SITE).replace(os.sep, "/")
                           for folder, _, names in os.walk(SITE) for name in names if name.endswith(".html"))
        with open(os.path.join(SITE, "index.html"), "rb") as f:
            cls.fallback = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.connection.close()
        cls.reader.terminate()
        cls.reader.wait(10)

    def get(self, address):
        if address not in self.answers:
            self.connection.request("GET", address)
            response = self.connection.getresponse()
            self.answers[address] = (response.status, response.read())
        return self.answers[address]

    def assertServes(self, address, name, referrer):
        self.assertIsNotNone(name, "%s refers to %s, which names no file" % (referrer, address))
        with open(os.path.join(SITE, name), "rb") as f:
            expected = f.read()
        status, body = self.get(address)
        self.assertEqual(status, 200, address)
        if body != expected:
            what = "the fallback page" if body == self.fallback else "other bytes"
            self.fail("%s (from %s) was answered with %s instead of %s" % (address, referrer, what, name))

    def references(self, page):
        with open(os.path.join(SITE, page), encoding="utf-8") as f:
            parser = References()
            parser.feed(f.read())
        return [ref for ref in parser.found if not re.match(r"^[a-z]+:", ref) and not ref.startswith("#")]

    def test_every_page_and_its_references(self):
        checked = 0
        for page in self.pages:
            address = page_address(page)
            self.assertServes(address, page, "the walk")
            for ref in self.references(page):
                target = urllib.parse.urljoin(address, ref)
                self.assertServes(target, file_for(target), page)
                checked += 1
        self.assertGreater(checked, 1000)

    def test_runtime_chunks_search_index_and_latest_version(self):
        for runtime in sorted(p for p in self.files() if re.search(r"assets/js/runtime~main\.[0-9a-f]{8}\.js$", p)):
            language_base = "/" + runtime[: runtime.index("assets/js/")]
            with open(os.path.join(SITE, runtime), encoding="utf-8") as f:
                chunks = json.loads(re.search(r"var chunkFiles = (\{.*?\});", f.read()).group(1))
            for chunk in chunks.values():
                address = language_base + "assets/js/" + chunk
                self.assertServes(address, address.lstrip("/"), runtime)
            main = next(p for p in self.files() if p.startswith(language_base.lstrip("/") + "assets/js/main."))
            with open(os.path.join(SITE, main), encoding="utf-8") as f:
                index = re.search(r'"searchIndex": "([^"]+)"', f.read()).group(1)
            self.assertRegex(index, r"^search-index\.json\?_=[0-9a-f]{8}$")
            self.assertServes(language_base + index, language_base.lstrip("/") + "search-index.json", main)
        self.assertServes("/api/latest-version", "api/latest-version", "every page")

    def test_home_page_served_for_unknown_addresses_resolves_through_the_markers(self):
        refs = self.references("index.html")
        with open(os.path.join(SITE, "assets", "js", next(n for n in os.listdir(os.path.join(SITE, "assets", "js"))
                                                          if n.startswith("runtime~main."))), encoding="utf-8") as f:
            chunks = list(json.loads(re.search(r"var chunkFiles = (\{.*?\});", f.read()).group(1)).values())
        for unknown in ("/docs/a/b", "/zh-Hant/docs/no-such-page", "/x/y/z/"):
            self.assertServes(unknown, "index.html", "an unknown address")
            for ref in refs:
                target = urllib.parse.urljoin(unknown, ref)
                if target.startswith(urllib.parse.urljoin(unknown, "./")) and not ref.startswith("/"):
                    self.assertServes(target, file_for(urllib.parse.urljoin("/", ref)), "index.html at " + unknown)
            # The runtime loads chunks from two folders above itself, that is below the unknown address.
            base = urllib.parse.urljoin(unknown, "./")
            for chunk in chunks:
                self.assertServes(base + "assets/js/" + chunk, "assets/js/" + chunk, "the runtime at " + unknown)

    def test_site_maps_and_plain_text_indexes_name_served_files(self):
        for name in sorted(p for p in self.files() if p.endswith(("sitemap.xml", "llms.txt"))):
            with open(os.path.join(SITE, name), encoding="utf-8") as f:
                urls = re.findall(r"https://docs\.corvane\.example(/[^<)\s]*)", f.read())
            self.assertTrue(urls, name)
            for address in urls:
                self.assertServes(address, file_for(address), name)

    def files(self):
        if not hasattr(self, "_files"):
            self._files = [os.path.relpath(os.path.join(folder, n), SITE).replace(os.sep, "/")
                           for folder, _, names in os.walk(SITE) for n in names]
        return self._files


if __name__ == "__main__":
    unittest.main()
