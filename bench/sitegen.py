#!/usr/bin/env python3
"""Makes a synthetic documentation site of the real one's shape and size, for the scale benchmark.

    bench/sitegen.py <out folder>      (writes <out folder>/site)

The shape: the default language at the top and ten locale folders, each with 632 page folders under docs/
(20 section front pages and 612 pages), its own assets/ (one style sheet, some 655 scripts, 46 images, three
downloads), img/, search/, updates/, api/latest-version, pdf/, zip/, a search index and a site map. The
top level and en also carry a Markdown copy of every page and the llms texts. Identical contents recur as
in the real site: the images, downloads, img/ files, the api record and about 15 script chunks of each
locale are the top level's bytes under the same names, and pdf/ and zip/ repeat the downloads. Contents
are random bytes (the server does not look inside them); names of scripts and assets follow their content.

Totals aimed at (the real site): 16,155 files and 7,095 folders; 481,181,629 bytes of files, of which
388,707,678 distinct in 15,413 contents.
"""
import hashlib
import os
import random
import sys

TOTAL_FILES = 16_155
TOTAL_BYTES = 481_181_629
DISTINCT_BYTES = 388_707_678
LOCALES = ["de", "en", "es", "fr", "ja", "ko", "pt-BR", "ru", "vi", "zh-Hant"]
SECTIONS = 20
PAGES = 612  # besides the section front pages: 632 page folders per language
LOCALE_FILES = 1_353
EN_FILES = 1_988
TOP_FILES = TOTAL_FILES - len(LOCALES[1:]) * LOCALE_FILES - EN_FILES  # 1,990
SHARED_CHUNKS = [15] * 9 + [14]  # script chunks of each locale that are the top level's
IMAGES = 46
IMAGE_BYTES = 2_400_000
IMG_FILES = [("logo.svg", 9_000), ("favicon.ico", 15_086), ("social-card.png", 40_000),
             ("feature-offline.svg", 2_700), ("feature-search.svg", 2_658), ("feature-update.svg", 2_700)]
API_RECORD = 450
FIXED = {"index.html": 5_000, "404.html": 10_672, "search/index.html": 10_740, "updates/index.html": 10_626,
         "sitemap.xml": 83_250}
CSS_BYTES = 76_701
SEARCH_INDEX = {"": 4_279_161, "en": 3_500_000, "ja": 5_500_000}
PAGE_HTML = 28_000
PAGE_MD = 11_000
SHARED_CHUNK_BYTES = 8_000

rng = random.Random(20261118)


def blob(size):
    return rng.randbytes(size)


def hexname(data, digits):
    return hashlib.md5(data).hexdigest()[:digits]


def vary(mean, spread=0.5):
    return max(1, int(mean * rng.uniform(1 - spread, 1 + spread)))


def sizes_summing_to(total, count, spread):
    """`count` varied sizes that add up to exactly `total`."""
    sizes = [vary(total / count, spread) for _ in range(count)]
    scale = total / sum(sizes)
    sizes = [max(1, int(n * scale)) for n in sizes]
    sizes[0] += total - sum(sizes)
    return sizes


class Site:
    def __init__(self, root):
        self.root = root
        self.files = 0
        self.bytes = 0
        self.folders = set()
        self.distinct = {}

    def write(self, path, data):
        full = os.path.join(self.root, path)
        folder = os.path.dirname(full)
        if folder not in self.folders:
            os.makedirs(folder, exist_ok=True)
            rel = os.path.relpath(folder, self.root)
            while rel not in ("", "."):
                self.folders.add(os.path.join(self.root, rel))
                rel = os.path.dirname(rel)
        with open(full, "wb") as f:
            f.write(data)
        self.files += 1
        self.bytes += len(data)
        self.distinct.setdefault(hashlib.sha1(data).digest(), len(data))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: sitegen.py <out folder>")
    site = Site(os.path.join(sys.argv[1], "site"))
    os.makedirs(site.root, exist_ok=False)

    languages = [""] + LOCALES

    # Bytes that recur across languages: images, downloads, img/, the api record, shared chunks.
    image_sizes = [vary(IMAGE_BYTES / IMAGES) for _ in range(IMAGES)]
    images = [(f"assets/images/picture{i:02d}-{{}}.png", blob(n)) for i, n in enumerate(image_sizes)]
    img = [(f"img/{name}", blob(n)) for name, n in IMG_FILES]
    api = blob(API_RECORD)
    shared_chunks = [blob(vary(SHARED_CHUNK_BYTES)) for _ in range(max(SHARED_CHUNKS))]
    dup_bytes = (sum(image_sizes) * len(LOCALES) + sum(n for _, n in IMG_FILES) * len(LOCALES)
                 + API_RECORD * len(LOCALES)
                 + sum(sum(len(c) for c in shared_chunks[:k]) for k in SHARED_CHUNKS))
    # The downloads appear in assets/files of every language and again in pdf/ and zip/ of every language.
    download_total = (TOTAL_BYTES - DISTINCT_BYTES - dup_bytes) // (len(LOCALES) + len(languages))
    download_sizes = [download_total // 2, download_total // 3]
    download_sizes.append(download_total - sum(download_sizes))
    downloads = [blob(n) for n in download_sizes]
    download_names = [("handbook", ".zip"), ("samples", ".zip"), ("reader-guide", ".pdf")]
    # The distinct bytes left for each language's own scripts once everything else is counted.
    page_bytes = (PAGE_HTML * (SECTIONS + PAGES)) * len(languages) + PAGE_MD * (SECTIONS + PAGES) * 2
    search_bytes = sum(SEARCH_INDEX.get(lang, 4_400_000) for lang in languages)
    fixed_bytes = (sum(FIXED.values()) + CSS_BYTES) * len(languages) + API_RECORD
    llms_bytes = (2_632 + 849_047) * 2 + 12_292
    shared_once = (sum(image_sizes) + sum(download_sizes) + sum(n for _, n in IMG_FILES)
                   + sum(len(c) for c in shared_chunks))
    script_bytes = DISTINCT_BYTES - page_bytes - search_bytes - fixed_bytes - llms_bytes - shared_once

    for lang in languages:
        p = f"{lang}/" if lang else ""
        with_md = lang in ("", "en")
        own_files = 7 + (SECTIONS + PAGES) * (2 if with_md else 1) + 1 + IMAGES + 3 + len(IMG_FILES) + 3
        own_files += 4 if lang == "" else 2 if lang == "en" else 0
        target = TOP_FILES if lang == "" else EN_FILES if lang == "en" else LOCALE_FILES
        scripts = target - own_files  # licence texts and chunks, shared ones included
        shared = 0 if lang == "" else SHARED_CHUNKS[LOCALES.index(lang)]

        for name, size in FIXED.items():
            site.write(p + name, blob(size))
        site.write(p + "search-index.json", blob(SEARCH_INDEX.get(lang, 4_400_000)))
        site.write(p + "api/latest-version", api)
        css = blob(CSS_BYTES)
        site.write(p + f"assets/css/styles.{hexname(css, 8)}.css", css)
        for name, data in images:
            site.write(p + name.format(hexname(data, 32)), data)
        for name, data in img:
            site.write(p + name, data)
        for (stem, ext), data in zip(download_names, downloads):
            site.write(p + f"assets/files/{stem}-{hexname(data, 32)}{ext}", data)
            site.write(p + ext[1:] + "/" + stem + ext, data)
        html = iter(sizes_summing_to(PAGE_HTML * (SECTIONS + PAGES), SECTIONS + PAGES, 0.3))
        md = iter(sizes_summing_to(PAGE_MD * (SECTIONS + PAGES), SECTIONS + PAGES, 0.3))
        for i in range(SECTIONS):
            section = f"docs/section-{i:02d}"
            site.write(p + section + "/index.html", blob(next(html)))
            if with_md:
                site.write(p + section + "/index.md", blob(next(md)))
        for i in range(PAGES):
            page = f"docs/section-{i % SECTIONS:02d}/page-{i:04d}"
            site.write(p + page + "/index.html", blob(next(html)))
            if with_md:
                site.write(p + page + ".md", blob(next(md)))
        if lang in ("", "en"):
            site.write(p + "llms.txt", blob(2_632))
            site.write(p + "llms-full.txt", blob(849_047))
        if lang == "":
            site.write(".DS_Store", blob(12_292))
            site.write(".nojekyll", b"")

        # Scripts: the shared chunks under the top level's names, three licence texts, the rest this
        # language's own, sized so that the distinct total comes out as aimed at.
        for k in range(len(shared_chunks) if lang == "" else shared):
            data = shared_chunks[k]
            site.write(p + f"assets/js/{hexname(data, 8)}.{hexname(data[::-1], 8)}.js", data)
        own = scripts - (len(shared_chunks) if lang == "" else shared)
        share = script_bytes // len(languages) + (script_bytes % len(languages) if lang == "" else 0)
        for k, size in enumerate(sizes_summing_to(share, own, 0.9)):
            data = blob(size)
            if k < 3:
                name = f"{hexname(data, 8)}.js.LICENSE.txt"
            elif k == 3:
                name = f"main.{hexname(data, 8)}.js"
            elif k == 4:
                name = f"runtime~main.{hexname(data, 8)}.js"
            else:
                name = f"{hexname(data, 8)}.{hexname(data[::-1], 8)}.js"
            site.write(p + "assets/js/" + name, data)

    folders = len(site.folders) + 1  # the top folder "site" itself
    print(f"sitegen: {site.files} files, {folders} folders, {site.files + folders} entries; "
          f"{site.bytes} bytes of files, {sum(site.distinct.values())} distinct in {len(site.distinct)} contents")


if __name__ == "__main__":
    main()
