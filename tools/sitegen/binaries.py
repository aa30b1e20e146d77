"""Deterministic binary files of the site: pictures, the downloads and the site build's leftovers.
Every function returns the same bytes on every run."""

import io
import struct
import zipfile
import zlib

# Date stamped into the archives' entries (the build time of the carried content).
ARCHIVE_TIME = (2026, 11, 18, 22, 54, 52)


def png(width, height, paint):
    """An RGB PNG; paint(x, y) returns an (r, g, b) tuple."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(paint(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def _inside(x, y, box):
    x0, y0, x1, y1 = box
    return x0 <= x < x1 and y0 <= y < y1


def social_card():
    """The social card: brand band, a book and three text bars."""
    teal, paper, ink, light = (14, 116, 144), (248, 250, 252), (30, 41, 59), (148, 163, 184)

    def paint(x, y):
        if y < 24:
            return teal
        if _inside(x, y, (60, 90, 180, 240)) or _inside(x, y, (190, 90, 310, 240)):
            return teal if (x - 60) % 130 < 6 or y in (90, 91, 238, 239) else (224, 242, 254)
        for i, width in enumerate((220, 180, 140)):
            if _inside(x, y, (350, 110 + i * 40, 350 + width, 124 + i * 40)):
                return ink if i == 0 else light
        return paper

    return png(600, 315, paint)


def progress_picture():
    """The update page's progress bar at 40 %, as the handbook shows it."""
    track, fill, frame = (226, 232, 240), (14, 116, 144), (255, 255, 255)

    def paint(x, y):
        if _inside(x, y, (20, 50, 460, 70)):
            return fill if x < 20 + 176 else track
        if _inside(x, y, (20, 86, 200, 96)):
            return (100, 116, 139)
        return frame

    return png(480, 120, paint)


def favicon():
    """An ICO file holding one 32x32 PNG."""
    teal, white = (14, 116, 144), (255, 255, 255)

    def paint(x, y):
        if _inside(x, y, (8, 7, 15, 25)) or _inside(x, y, (17, 7, 24, 25)):
            return white
        return teal

    image = png(32, 32, paint)
    return (struct.pack("<HHH", 0, 1, 1)
            + struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(image), 6 + 16) + image)


def pdf(title, lines):
    """A one-page PDF with a title and lines of ASCII text."""
    def escape(text):
        return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")

    stream = ["BT", "/F1 20 Tf", "56 770 Td", "(%s) Tj" % escape(title), "/F1 11 Tf", "0 -34 Td"]
    for line in lines:
        stream += ["(%s) Tj" % escape(line), "0 -17 Td"]
    stream.append("ET")
    content = "\n".join(stream).encode("ascii")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Title (%s) /Producer (Corvane site build) >>" % escape(title).encode("ascii"),
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += (b"trailer\n<< /Size %d /Root 1 0 R /Info 6 0 R >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objects) + 1, xref))
    return bytes(out)


def zip_archive(entries):
    """A zip archive of (name, bytes) entries, deflated, with fixed dates."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=ARCHIVE_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def ds_store():
    """A folder-metadata file as a Mac leaves it behind: a buddy-allocator header and an empty body."""
    header = struct.pack(">I4sIII", 1, b"Bud1", 0x1000, 0x800, 0x1000)
    return header + bytes(6148 - len(header))
