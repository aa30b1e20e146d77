"""A small Markdown reader for the documentation pages: headings, paragraphs, lists, notes, code,
emphasis, links and images. Enough for the pages we write; not a general Markdown implementation."""

import html
import re

_INLINE = re.compile(
    r"`(?P<code>[^`]+)`"
    r"|!\[(?P<alt>[^\]]*)\]\((?P<src>[^)\s]+)\)"
    r"|\[(?P<text>[^\]]+)\]\((?P<href>[^)\s]+)\)"
    r"|\*\*(?P<strong>.+?)\*\*"
)


def inline(text, resolve):
    """Inline Markdown to HTML; resolve(url) maps the site's own link forms to addresses."""
    out, pos = [], 0
    for m in _INLINE.finditer(text):
        out.append(html.escape(text[pos:m.start()], quote=False))
        if m.group("code") is not None:
            out.append("<code>%s</code>" % html.escape(m.group("code"), quote=False))
        elif m.group("src") is not None:
            out.append('<img src="%s" alt="%s" loading="lazy">'
                       % (html.escape(resolve(m.group("src"))), html.escape(m.group("alt"))))
        elif m.group("href") is not None:
            href = resolve(m.group("href"))
            extra = ' rel="noopener"' if href.startswith(("https:", "http:")) else ""
            out.append('<a href="%s"%s>%s</a>' % (html.escape(href), extra, inline(m.group("text"), resolve)))
        else:
            out.append("<strong>%s</strong>" % inline(m.group("strong"), resolve))
        pos = m.end()
    out.append(html.escape(text[pos:], quote=False))
    return "".join(out)


def plain(text):
    """Inline Markdown to plain text (for the search index and descriptions)."""
    text = re.sub(r"!\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    return text.replace("**", "").replace("`", "")


def blocks(source):
    """Splits Markdown into (kind, lines) blocks: heading, ul, ol, note, para."""
    result, current, kind = [], [], None

    def flush():
        nonlocal current, kind
        if current:
            result.append((kind, current))
        current, kind = [], None

    for line in source.splitlines():
        stripped = line.strip()
        if not stripped:
            flush()
            continue
        if stripped.startswith("#"):
            flush()
            result.append(("heading", [stripped]))
            continue
        if re.match(r"^- ", stripped):
            line_kind, body = "ul", stripped[2:]
        elif re.match(r"^\d+\. ", stripped):
            line_kind, body = "ol", stripped.split(". ", 1)[1]
        elif stripped.startswith("> "):
            line_kind, body = "note", stripped[2:]
        elif kind in ("ul", "ol") and line.startswith("  "):
            current[-1] += " " + stripped  # continuation of a list item
            continue
        else:
            line_kind, body = "para", stripped
        if line_kind != kind:
            flush()
            kind = line_kind
        current.append(body)
    flush()
    return result


def to_html(source, resolve):
    """Returns (html, headings) where headings lists (level, text, id) of the level-2 and 3 headings."""
    parts, headings = [], []
    for kind, lines in blocks(source):
        if kind == "heading":
            level = len(lines[0]) - len(lines[0].lstrip("#"))
            text = lines[0][level:].strip()
            anchor = "section-%d" % (len(headings) + 1)
            headings.append((level, plain(text), anchor))
            parts.append('<h%d id="%s">%s</h%d>' % (level, anchor, inline(text, resolve), level))
        elif kind in ("ul", "ol"):
            items = "".join("<li>%s</li>" % inline(item, resolve) for item in lines)
            parts.append("<%s>%s</%s>" % (kind, items, kind))
        elif kind == "note":
            parts.append('<div class="note"><p>%s</p></div>' % inline(" ".join(lines), resolve))
        else:
            parts.append("<p>%s</p>" % inline(" ".join(lines), resolve))
    return "\n".join(parts), headings


def to_text(source):
    """Plain text of a page body, one block a line."""
    lines = []
    for kind, block in blocks(source):
        if kind == "heading":
            lines.append(plain(block[0].lstrip("#").strip()))
        else:
            lines.extend(plain(item) for item in block)
    return "\n".join(lines)
