#!/usr/bin/env python3
"""Draws the reader's icon: an open book with a bookmark on a rounded square that shades from deep blue to
teal. As a Windows .ico, seven images (256, 128, 64, 48, 32, 24, 16 pixels), all at 32 bits per pixel with
alpha; the 256-pixel image is stored as PNG, the others as bitmaps. As an icon theme folder, the same images
as PNG files plus the drawing itself as SVG, named for a desktop entry:

    make_icon.py OUT.ico
    make_icon.py --theme DIR NAME   (DIR/<n>x<n>/apps/NAME.png, DIR/scalable/apps/NAME.svg)
    make_icon.py --png-include OUT.inc   # the same drawing as PNG images in C++ arrays, for the GTK window
"""
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 24, 16)

BACK_TOP = (0x1D, 0x4E, 0x89)
BACK_BOTTOM = (0x0F, 0x9B, 0x8E)
PAGE = (0xF7, 0xF4, 0xEA)
LINE = (0x9F, 0xB3, 0xC8)
RIBBON = (0xF2, 0xA0, 0x3D)

# Shapes in unit coordinates (x right, y down), polygons listed clockwise; the ribbon has a notched end.
LEFT_PAGE = [(0.16, 0.30), (0.49, 0.37), (0.49, 0.80), (0.16, 0.73)]
RIGHT_PAGE = [(0.51, 0.37), (0.84, 0.30), (0.84, 0.73), (0.51, 0.80)]
RIBBON_SHAPE = [(0.62, 0.335), (0.72, 0.313), (0.72, 0.62), (0.67, 0.57), (0.62, 0.63)]


def inside_polygon(poly, x, y):
    """Even-odd rule, so that the ribbon's notch (the one concave corner) is cut out as the SVG draws it."""
    inside = False
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def inside_rounded_square(x, y, inset=0.03, radius=0.2):
    lo, hi = inset, 1 - inset
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def page_lines(size):
    """Text lines on the pages, for the sizes where they can be seen."""
    if size < 48:
        return []
    lines = []
    for k in range(4):
        t = 0.47 + k * 0.075
        lines.append(((0.21, t), (0.45, t + 0.05), 0.012))
        lines.append(((0.55, t + 0.05), (0.79, t), 0.012))
    return lines


def near_segment(seg, x, y):
    (x1, y1), (x2, y2), half = seg
    dx, dy = x2 - x1, y2 - y1
    t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
    px, py = x1 + t * dx, y1 + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half ** 2


def colour_at(x, y, lines):
    """The colour of one sample point, or None outside the icon."""
    if not inside_rounded_square(x, y):
        return None
    if inside_polygon(RIBBON_SHAPE, x, y):
        return RIBBON
    if inside_polygon(LEFT_PAGE, x, y) or inside_polygon(RIGHT_PAGE, x, y):
        if any(near_segment(seg, x, y) for seg in lines):
            return LINE
        return PAGE
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(BACK_TOP, BACK_BOTTOM))


def render(size):
    """RGBA rows, top row first, each sample averaged over a 4x4 grid per pixel."""
    grid = 4
    lines = page_lines(size)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(grid):
                for sx in range(grid):
                    c = colour_at((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size, lines)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((r // a, g // a, b // a, a * 255 // (grid * grid)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8 bits per channel, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bitmap(size, rows):
    # A DIB of twice the height (colour image, then the AND mask), bottom row first, BGRA.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i : i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_include(path):
    """kIconImages: the PNG images of every size, largest first, as {bytes, length} pairs."""
    arrays, entries = [], []
    for size in SIZES:
        data = png(size, render(size))
        arrays.append("const unsigned char kIcon%d[] = {\n%s};\n" % (
            size, "".join("%s,%s" % (b, "\n" if i % 24 == 23 else "") for i, b in enumerate(data))))
        entries.append("    {kIcon%d, sizeof kIcon%d},\n" % (size, size))
    with open(path, "w") as f:
        f.write("// Drawn by make_icon.py; do not edit.\n" + "".join(arrays) +
                "const struct {\n    const unsigned char* bytes;\n    unsigned long length;\n} kIconImages[] = {\n" +
                "".join(entries) + "};\n")


def svg():
    """The same shapes as vector paths: the rounded square's gradient, the pages, their lines (drawn at every
    size, as on the largest images) and the ribbon, in a 256-unit square."""
    unit = 256

    def points(poly):
        return " ".join("%g,%g" % (x * unit, y * unit) for x, y in poly)

    def hex_colour(c):
        return "#%02x%02x%02x" % c

    inset, radius = 0.03, 0.2
    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">' % ((unit,) * 4),
        '<defs><linearGradient id="back" x1="0" y1="0" x2="0" y2="%d" gradientUnits="userSpaceOnUse">' % unit,
        '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/>' % (hex_colour(BACK_TOP),
                                                                                  hex_colour(BACK_BOTTOM)),
        "</linearGradient></defs>",
        '<rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="url(#back)"/>'
        % (inset * unit, inset * unit, (1 - 2 * inset) * unit, (1 - 2 * inset) * unit, radius * unit),
    ]
    for page in (LEFT_PAGE, RIGHT_PAGE):
        parts.append('<polygon points="%s" fill="%s"/>' % (points(page), hex_colour(PAGE)))
    for (x1, y1), (x2, y2), half in page_lines(256):
        parts.append('<line x1="%g" y1="%g" x2="%g" y2="%g" stroke="%s" stroke-width="%g" stroke-linecap="round"/>'
                     % (x1 * unit, y1 * unit, x2 * unit, y2 * unit, hex_colour(LINE), 2 * half * unit))
    parts.append('<polygon points="%s" fill="%s"/>' % (points(RIBBON_SHAPE), hex_colour(RIBBON)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write_theme(root, name):
    import pathlib

    root = pathlib.Path(root)
    for size in SIZES:
        folder = root / ("%dx%d" % (size, size)) / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / (name + ".png")).write_bytes(png(size, render(size)))
    folder = root / "scalable" / "apps"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / (name + ".svg")).write_text(svg(), encoding="utf-8")


def main():
    if sys.argv[1] == "--png-include":
        png_include(sys.argv[2])
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--theme":
        write_theme(sys.argv[2], sys.argv[3])
        return
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size >= 256 else bitmap(size, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
