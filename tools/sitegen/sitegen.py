#!/usr/bin/env python3
"""Builds the carried documentation site from its sources.

    tools/sitegen/sitegen.py [--out DIR]      (default: the repository's site/)

The default language (Simplified Chinese) lies at the top of the output, every other language in a folder
of its tag. Each language is a build of its own: its own assets/ with content-hashed script and style-sheet
names, its own pages, search index and site map. Pictures and downloads are byte-identical everywhere.
The output depends on the sources alone: running the build twice gives the same bytes.
"""

import argparse
import hashlib
import html
import json
import os
import shutil
import string
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import binaries  # noqa: E402
import markdown  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# Tag, menu label, page language code, in the order of the language menu.
LANGUAGES = [
    ("zh-Hans", "简体中文", "zh-Hans"),
    ("zh-Hant", "繁體中文", "zh-Hant"),
    ("en", "English", "en-US"),
    ("vi", "Tiếng Việt", "vi-VN"),
    ("ja", "日本語", "ja-JP"),
    ("ko", "한국어", "ko-KR"),
    ("es", "Español", "es"),
    ("pt-BR", "Português (Brasil)", "pt-BR"),
    ("ru", "Русский", "ru"),
    ("fr", "Français", "fr"),
    ("de", "Deutsch", "de"),
]
DEFAULT = "zh-Hans"
# Languages that also carry the Markdown copies of their pages and the plain-text indexes.
MARKDOWN_LANGUAGES = ("zh-Hans", "en")

# Documentation pages in sidebar order: slug, page folder, Markdown copy.
PAGES = [
    ("handbook", "docs/handbook/", "docs/handbook/index.md"),
    ("reading-offline", "docs/handbook/reading-offline/", "docs/handbook/reading-offline.md"),
    ("updating", "docs/handbook/updating/", "docs/handbook/updating.md"),
    ("choosing-language", "docs/handbook/choosing-language/", "docs/handbook/choosing-language.md"),
    ("troubleshooting", "docs/handbook/troubleshooting/", "docs/handbook/troubleshooting.md"),
    ("faq", "docs/FAQ/", "docs/FAQ/index.md"),
]

SITE_ORIGIN = "https://docs.corvane.example"
APP_ID = "com.corvane.reader"
CHUNK_SEARCH = "233"
CHUNK_UPDATES = "871"
UPDATE_KEYS = ["title", "check", "checking", "latest", "available", "install", "installing", "done", "read",
               "error", "downloading", "applying"]

LATIN_FONTS = 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif'
CJK_FONTS = ('system-ui, -apple-system, "Segoe UI", "PingFang SC", "Hiragino Sans", "Microsoft YaHei", '
             '"Noto Sans CJK SC", "WenQuanYi Zen Hei", sans-serif')


def read(*parts, mode="r"):
    with open(os.path.join(HERE, *parts), mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def template(name):
    return string.Template(read("templates", name))


def hash8(data):
    return hashlib.sha256(data).hexdigest()[:8]


def hash32(data):
    return hashlib.md5(data).hexdigest()


def hashed_name(stem, ext, data, digits):
    if digits == 8:
        return "%s.%s.%s" % (stem, hash8(data), ext)
    return "%s-%s.%s" % (stem, hash32(data), ext)


def compact_json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def base_of(tag):
    return "/" if tag == DEFAULT else "/%s/" % tag


def folder_of(tag):
    return "" if tag == DEFAULT else tag + "/"


def climb(path):
    """The relative prefix from a file's folder up to the top of the site."""
    depth = path.count("/")
    return "./" if depth == 0 else "../" * depth


class Shared:
    """Files that every language carries with the same name and bytes."""

    def __init__(self, update_texts):
        self.img = {
            "logo.svg": read("images", "logo.svg", mode="rb"),
            "favicon.ico": binaries.favicon(),
            "book-open.svg": read("images", "book-open.svg", mode="rb"),
            "cloud-download.svg": read("images", "cloud-download.svg", mode="rb"),
            "globe.svg": read("images", "globe.svg", mode="rb"),
            "social-card.png": binaries.social_card(),
        }
        self.images = {}  # plain name -> (hashed name, bytes)
        for name, data in [
            ("language-menu.svg", read("images", "language-menu.svg", mode="rb")),
            ("offline-reading.svg", read("images", "offline-reading.svg", mode="rb")),
            ("update-progress.png", binaries.progress_picture()),
        ]:
            stem, ext = name.rsplit(".", 1)
            self.images[name] = (hashed_name(stem, ext, data, 32), data)
        self.files = {}  # plain name -> (hashed name, bytes)
        for name, data in downloads():
            stem, ext = name.rsplit(".", 1)
            self.files[name] = (hashed_name(stem, ext, data, 32), data)

        search = read("web", "search.js").replace("@CHUNK@", CHUNK_SEARCH).encode()
        updates = (read("web", "updates.js").replace("@CHUNK@", CHUNK_UPDATES)
                   .replace("@TEXTS@", json.dumps(update_texts, ensure_ascii=False, indent=2)).encode())
        self.chunks = {
            CHUNK_SEARCH: (hashed_name(CHUNK_SEARCH, "js", search, 8), search),
            CHUNK_UPDATES: (hashed_name(CHUNK_UPDATES, "js", updates, 8), updates),
        }
        self.latest_version = (json.dumps({
            APP_ID: {
                "latest": "3.4.1",
                "description": "Bookmarks sync between devices and a faster search.",
                "description_zh": "书签可在设备之间同步，搜索更快。",
            }
        }, ensure_ascii=False, indent=2) + "\n").encode()


def downloads():
    quick_reference = binaries.pdf("Corvane Offline Docs - Quick reference", [
        "Start the reader: the documentation opens in its own window, no network needed.",
        "Search: open the search page and type a word; results appear as you type.",
        "Language: pick a language from the menu at the top right; the reader remembers it.",
        "Updates: open Documentation updates, check, then update the documentation.",
        "Headless: reader -open=false -port=8080 serves the site at http://127.0.0.1:8080/.",
        "Help: see Troubleshooting and the FAQ in the handbook.",
    ])
    kit = binaries.zip_archive([
        ("corvane-offline-kit/README.txt",
         "Corvane offline kit\n\nquick-reference.pdf  a one-page summary of the reader\n"
         "start-headless.sh    starts the reader as a local web server on port 8080\n".encode()),
        ("corvane-offline-kit/quick-reference.pdf", quick_reference),
        ("corvane-offline-kit/start-headless.sh",
         b"#!/bin/sh\n# Serves the documentation at http://127.0.0.1:8080/ without opening a window.\n"
         b"exec ./reader -open=false -port=8080 \"$@\"\n"),
    ])
    notes = binaries.zip_archive([
        ("sample-notes/01-first-steps.md",
         "# First steps\n\n- Open the handbook.\n- Try the search.\n- Pick your language.\n".encode()),
        ("sample-notes/02-updates.md",
         "# Updates\n\nCheck for new documentation once a month.\n".encode()),
    ])
    return [("corvane-quick-reference.pdf", quick_reference), ("corvane-offline-kit.zip", kit),
            ("corvane-sample-notes.zip", notes)]


class Language:
    def __init__(self, tag, label, code):
        self.tag, self.label, self.code = tag, label, code
        self.base = base_of(tag)
        self.folder = folder_of(tag)
        self.strings = json.loads(read("content", tag, "strings.json"))
        self.pages = []
        for slug, address, md_path in PAGES:
            meta, body = split_front_matter(read("content", tag, slug + ".md"))
            self.pages.append({"slug": slug, "address": address, "md": md_path, "title": meta["title"],
                               "description": meta["description"], "body": body})


def split_front_matter(source):
    head, body = source.split("\n---\n", 1)
    meta = {}
    for line in head.splitlines():
        key, value = line.split(":", 1)
        meta[key.strip()] = value.strip()
    return meta, body.strip() + "\n"


class Build:
    def __init__(self):
        self.languages = [Language(*entry) for entry in LANGUAGES]
        update_texts = {}
        for lang in self.languages:
            texts = lang.strings["update"]
            missing = [key for key in UPDATE_KEYS if key not in texts]
            if missing:
                raise SystemExit("%s: update texts lack %s" % (lang.tag, ", ".join(missing)))
            update_texts[lang.tag] = {key: texts[key] for key in UPDATE_KEYS}
        self.shared = Shared(update_texts)
        self.files = {}

    def add(self, path, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        if path in self.files:
            raise SystemExit("written twice: " + path)
        self.files[path] = data

    def run(self):
        for lang in self.languages:
            self.language(lang)
        self.add(".nojekyll", b"")
        self.add(".DS_Store", binaries.ds_store())
        return self.files

    # ---- one language ----

    def resolver(self, lang):
        shared = self.shared

        def resolve(url):
            kind, _, rest = url.partition(":")
            if kind == "page":
                return lang.base + next(p["address"] for p in lang.pages if p["slug"] == rest)
            if kind == "site":
                return lang.base + rest
            if kind == "image":
                return lang.base + "assets/images/" + shared.images[rest][0]
            if kind == "file":
                return lang.base + "assets/files/" + shared.files[rest][0] + "/"
            if kind in ("pdf", "zip"):
                return lang.base + kind + "/" + rest + "/"
            return url

        return resolve

    def language(self, lang):
        out = lang.folder
        shared = self.shared
        resolve = self.resolver(lang)
        for page in lang.pages:
            page["html"], page["headings"] = markdown.to_html(page["body"], resolve)
            page["text"] = markdown.to_text(page["body"])
            page["markdown"] = markdown_copy(page, resolve)

        for name, data in shared.img.items():
            self.add(out + "img/" + name, data)
        for hashed, data in shared.images.values():
            self.add(out + "assets/images/" + hashed, data)
        for plain, (hashed, data) in shared.files.items():
            self.add(out + "assets/files/" + hashed, data)
            self.add(out + plain.rsplit(".", 1)[1] + "/" + plain, data)
        for hashed, data in shared.chunks.values():
            self.add(out + "assets/js/" + hashed, data)
        self.add(out + "api/latest-version", shared.latest_version)

        index = search_index(lang)
        self.add(out + "search-index.json", index)
        css = read("web", "styles.css").replace("@FONTS@", LATIN_FONTS if lang.tag == "en" else CJK_FONTS).encode()
        runtime = (read("web", "runtime.js").replace("@BUILD@", lang.tag)
                   .replace("@CHUNK_FILES@", compact_json({k: v[0] for k, v in shared.chunks.items()})).encode())
        ui = lang.strings
        config = {
            "locale": lang.tag, "pageLang": lang.code, "base": lang.base, "topLevel": lang.tag == DEFAULT,
            "offlineReader": True, "trailingSlash": True, "appId": APP_ID,
            "searchIndex": "search-index.json?_=" + hash8(index),
            "chunks": {"search": CHUNK_SEARCH, "updates": CHUNK_UPDATES},
            "ui": {key: ui[key] for key in ("siteName", "appLatest", "searchPlaceholder", "searchCount",
                                            "searchNone", "searchUnavailable")},
        }
        main = read("web", "main.js").replace("@CONFIG@", json.dumps(config, ensure_ascii=False, indent=2)).encode()
        assets = {
            "css": hashed_name("styles", "css", css, 8),
            "runtime": hashed_name("runtime~main", "js", runtime, 8),
            "main": hashed_name("main", "js", main, 8),
        }
        self.add(out + "assets/css/" + assets["css"], css)
        self.add(out + "assets/js/" + assets["runtime"], runtime)
        self.add(out + "assets/js/" + assets["main"], main)

        frame = Frame(self, lang, assets)
        for page in lang.pages:
            self.add(out + page["address"] + "index.html", frame.doc(page))
            if lang.tag in MARKDOWN_LANGUAGES:
                self.add(out + page["md"], page["markdown"])
        if lang.tag == "en":
            self.add(out + "index.html", frame.landing())
        else:
            self.add(out + "index.html", frame.home())
        self.add(out + "404.html", frame.not_found())
        self.add(out + "search/index.html", frame.search())
        self.add(out + "updates/index.html", frame.updates())
        self.add(out + "sitemap.xml", sitemap(lang))
        if lang.tag in MARKDOWN_LANGUAGES:
            self.add(out + "llms.txt", llms_index(lang))
            self.add(out + "llms-full.txt", llms_full(lang))


class Frame:
    """Renders the pages of one language inside the site's standard frame."""

    def __init__(self, build, lang, assets):
        self.build, self.lang, self.assets = build, lang, assets
        self.ui = lang.strings

    def render(self, address, file_path, page_kind, title, description, main_html, body_attrs="",
               head_extra="", menu_address=None):
        lang, ui = self.lang, self.ui
        rel = climb(lang.folder + file_path) + lang.folder
        menu_address = address if menu_address is None else menu_address
        items = []
        for other in self.build.languages:
            current = ' aria-current="true"' if other.tag == lang.tag else ""
            items.append('<li><a href="%s" hreflang="%s" lang="%s"%s>%s</a></li>' % (
                other.base + menu_address, other.code, other.code, current, html.escape(other.label)))
        nav_links = []
        for key, target in (("handbook", "docs/handbook/"), ("faq", "docs/FAQ/"), ("search", "search/")):
            current = ' aria-current="page"' if address.startswith(target) and page_kind != "home" else ""
            nav_links.append('<a href="%s"%s>%s</a>' % (lang.base + target, current, html.escape(ui["nav"][key])))
        values = {
            "lang": lang.code, "title": html.escape(title), "description": html.escape(description),
            "rel": rel, "css": self.assets["css"], "runtime": self.assets["runtime"], "main": self.assets["main"],
            "head_extra": head_extra, "page": page_kind, "body_attrs": body_attrs,
            "nav_label": html.escape(ui["nav"]["label"]), "base": lang.base, "site_name": html.escape(ui["siteName"]),
            "nav_links": "\n".join(nav_links), "languages_label": html.escape(ui["nav"]["languages"]),
            "language_name": html.escape(lang.label), "language_items": "\n".join(items),
            "updates_label": html.escape(ui["update"]["title"]),
            "updates_current": ' aria-current="page"' if page_kind == "updates" else "",
            "main_html": main_html, "footer_text": html.escape(ui["footer"]),
        }
        return template("page.html").substitute(values)

    def page_title(self, title):
        return "%s | %s" % (title, self.ui["siteName"])

    def doc(self, page):
        lang, ui = self.lang, self.ui
        pages = lang.pages
        position = pages.index(page)
        sidebar = []
        for other in pages:
            current = ' aria-current="page"' if other is page else ""
            sidebar.append('<li><a href="%s"%s>%s</a></li>' % (
                lang.base + other["address"], current, html.escape(other["title"])))
        crumbs = ['<a href="%s">%s</a>' % (lang.base + "docs/handbook/", html.escape(ui["nav"]["handbook"]))]
        if page["slug"] != "handbook":
            crumbs.append(html.escape(page["title"]))
        pager = []
        if position > 0:
            prev = pages[position - 1]
            pager.append('<a href="%s" rel="prev">← %s</a>' % (lang.base + prev["address"], html.escape(prev["title"])))
        if position + 1 < len(pages):
            nxt = pages[position + 1]
            pager.append('<a href="%s" rel="next">%s →</a>' % (lang.base + nxt["address"], html.escape(nxt["title"])))
        main_html = template("doc.html").substitute({
            "sidebar_label": html.escape(ui["nav"]["handbook"]), "sidebar_items": "\n".join(sidebar),
            "breadcrumbs_label": html.escape(ui["breadcrumbs"]), "breadcrumbs": " › ".join(crumbs),
            "heading": html.escape(page["title"]), "body": page["html"],
            "pager_label": html.escape(ui["pager"]), "pager": "\n".join(pager),
        })
        return self.render(page["address"], page["address"] + "index.html", "doc", self.page_title(page["title"]),
                           page["description"], main_html)

    def not_found_html(self):
        ui = self.ui
        return template("notfound.html").substitute({
            "heading": html.escape(ui["notFoundTitle"]), "text": html.escape(ui["notFoundText"]),
            "base": self.lang.base, "handbook_label": html.escape(ui["nav"]["handbook"]),
        })

    def home(self):
        # Shows nothing at its own address: the script picks the language and opens the handbook. Served
        # for an address without a file of its own, the script shows the not-found view instead.
        head = ('<noscript><meta http-equiv="refresh" content="0; url=docs/handbook/index.html"></noscript>\n')
        return self.render("", "index.html", "home", self.ui["siteName"], self.ui["tagline"],
                           self.not_found_html(), body_attrs=" hidden", head_extra=head)

    def landing(self):
        ui = self.ui
        landing = ui["landing"]
        features = "\n".join(template("feature.html").substitute({
            "rel": climb(self.lang.folder + "index.html") + self.lang.folder, "icon": item["icon"],
            "title": html.escape(item["title"]), "text": html.escape(item["text"]),
        }) for item in landing["features"])
        main_html = template("landing.html").substitute({
            "heading": html.escape(landing["heading"]), "tagline": html.escape(ui["tagline"]),
            "base": self.lang.base, "cta": html.escape(landing["cta"]), "features": features,
        })
        return self.render("", "index.html", "landing", ui["siteName"], ui["tagline"], main_html)

    def not_found(self):
        return self.render("404.html", "404.html", "notfound", self.page_title(self.ui["notFoundTitle"]),
                           self.ui["notFoundText"], self.not_found_html(), menu_address="")

    def search(self):
        ui = self.ui
        main_html = template("search.html").substitute({"heading": html.escape(ui["nav"]["search"])})
        return self.render("search/", "search/index.html", "search", self.page_title(ui["nav"]["search"]),
                           ui["searchPlaceholder"], main_html)

    def updates(self):
        title = self.ui["update"]["title"]
        main_html = template("updates.html").substitute({"heading": html.escape(title)})
        return self.render("updates/", "updates/index.html", "updates", self.page_title(title), title, main_html)


def markdown_copy(page, resolve):
    body = []
    for line in page["body"].splitlines():
        for kind in ("page", "site", "image", "file", "pdf", "zip"):
            marker = "](%s:" % kind
            while marker in line:
                start = line.index(marker) + 2
                end = line.index(")", start)
                line = line[:start] + resolve(line[start:end]) + line[end:]
        body.append(line)
    return "# %s\n\n%s\n" % (page["title"], "\n".join(body).strip())


def search_index(lang):
    docs = []
    for page in lang.pages:
        section = lang.strings["nav"]["faq" if page["slug"] == "faq" else "handbook"]
        docs.append({"title": page["title"], "url": lang.base + page["address"], "section": section,
                     "text": page["text"]})
    return (json.dumps({"language": lang.tag, "docs": docs}, ensure_ascii=False, separators=(",", ":"))
            + "\n").encode()


def sitemap(lang):
    addresses = [p["address"] for p in lang.pages] + ["search/", "updates/"]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">']
    for address in addresses:
        lines.append("<url><loc>%s%s%s</loc><changefreq>monthly</changefreq></url>" % (SITE_ORIGIN, lang.base, address))
    lines.append("</urlset>")
    return "\n".join(lines) + "\n"


def llms_index(lang):
    ui = lang.strings
    lines = ["# " + ui["siteName"], "", "> " + ui["tagline"], ""]
    for heading, slugs in ((ui["nav"]["handbook"], [p for p in lang.pages if p["slug"] != "faq"]),
                           (ui["nav"]["faq"], [p for p in lang.pages if p["slug"] == "faq"])):
        lines += ["## " + heading, ""]
        for page in slugs:
            lines.append("- [%s](%s%s%s): %s" % (page["title"], SITE_ORIGIN, lang.base, page["md"], page["description"]))
        lines.append("")
    return "\n".join(lines)


def llms_full(lang):
    return "\n\n".join(page["markdown"].strip() for page in lang.pages) + "\n"


def write_tree(files, out):
    """Replaces the contents of out with files (path -> bytes)."""
    os.makedirs(out, exist_ok=True)
    for entry in os.listdir(out):
        path = os.path.join(out, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    for path in sorted(files):
        target = os.path.join(out, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(files[path])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(REPO, "site"), help="output folder (its contents are replaced)")
    args = parser.parse_args()
    files = Build().run()
    write_tree(files, args.out)
    total = sum(len(data) for data in files.values())
    print("%d files, %d bytes in %s" % (len(files), total, args.out))


if __name__ == "__main__":
    main()
