#!/usr/bin/env python3
"""The site's generated files.

    site_files.py icons FONT_JS OUT_DIR    icon-192.png, icon-512.png and
                                           favicon.ico: the font's two-note
                                           glyph, light cyan on blue
    site_files.py worker TEMPLATE SITE_DIR sw.js from its template: the
                                           site's files and a version made
                                           from their contents
"""
import base64
import hashlib
import json
import os
import re
import struct
import sys
import zlib

GLYPH = 14  # code page 437's two eighth notes
INK = (0x55, 0xFF, 0xFF)
PAPER = (0x00, 0x00, 0xAA)


def glyph_rows(font_js):
    text = "".join(re.findall(r"'([A-Za-z0-9+/=]+)'", open(font_js).read()))
    font = base64.b64decode(text)
    return font[GLYPH * 16:GLYPH * 16 + 16]


def png(size, rows):
    scale = size * 3 // 4 // 16
    left = (size - 8 * scale) // 2
    top = (size - 16 * scale) // 2
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        gy = (y - top) // scale
        for x in range(size):
            gx = (x - left) // scale
            ink = 0 <= gy < 16 and 0 <= gx < 8 and rows[gy] & (0x80 >> gx)
            raw.extend(INK if ink else PAPER)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def icons(font_js, out):
    rows = glyph_rows(font_js)
    for size in (192, 512):
        with open(os.path.join(out, f"icon-{size}.png"), "wb") as f:
            f.write(png(size, rows))
    # An icon file holding one PNG image.
    image = png(32, rows)
    with open(os.path.join(out, "favicon.ico"), "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1))
        f.write(struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(image), 6 + 16))
        f.write(image)


def worker(template, site):
    names = sorted(n for n in os.listdir(site) if n != "sw.js" and os.path.isfile(os.path.join(site, n)))
    digest = hashlib.sha256()
    for n in names:
        digest.update(n.encode() + b"\0")
        with open(os.path.join(site, n), "rb") as f:
            digest.update(f.read())
    text = open(template).read()
    text = text.replace("@VERSION@", digest.hexdigest()[:16]).replace("@FILES@", json.dumps(names))
    path = os.path.join(site, "sw.js")
    old = open(path).read() if os.path.exists(path) else None
    if old != text:
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "icons":
        icons(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "worker":
        worker(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
