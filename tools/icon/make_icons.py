#!/usr/bin/env python3
"""Draws the Tinkerholt app icon (a pixel-art house with a little robot at
its door) and writes it as PNG files at 32, 128 and 256 pixels.

Usage: tools/icon/make_icons.py [OUTPUT_DIR]   (default: data/icons)

Only the standard library is used, so the icons can be regenerated anywhere.
"""
import os
import struct
import sys
import zlib

# 16 x 16 design, one character per pixel.
ART = [
    "................",
    ".......RR.......",
    "......RRRR..C...",
    ".....RRRRRR.C...",
    "....RRRRRRRRC...",
    "...RRRRRRRRRR...",
    "..RRRRRRRRRRRR..",
    ".RRRRRRRRRRRRRR.",
    "..WWWWWWWWWWWW..",
    "..WBBWWWWWWBBW..",
    "..WBBWWAAWWBBW..",
    "..WWWWAEEAWWWW..",
    "..WWWWAAAAWWWW..",
    "..WWWWAAAAWWWW..",
    ".GGGGGAAAAGGGGG.",
    "GGGGGGGGGGGGGGGG",
]

PALETTE = {
    ".": (0, 0, 0, 0),
    "R": (200, 70, 55, 255),     # roof
    "C": (110, 90, 80, 255),     # chimney
    "W": (240, 222, 180, 255),   # walls
    "B": (90, 160, 220, 255),    # windows
    "A": (120, 130, 145, 255),   # robot body in the doorway
    "E": (120, 240, 160, 255),   # robot eyes
    "G": (80, 170, 80, 255),     # grass
}


def png(width, height, rows):
    """Encodes RGBA rows (lists of 4-tuples) as a PNG file."""
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(size):
    scale = size // len(ART)
    rows = []
    for line in ART:
        row = [PALETTE[ch] for ch in line for _ in range(scale)]
        rows.extend([row] * scale)
    return png(size, size, rows)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("data", "icons")
    os.makedirs(out, exist_ok=True)
    for size in (32, 128, 256):
        path = os.path.join(out, f"tinkerholt-{size}.png")
        with open(path, "wb") as f:
            f.write(render(size))
        print(path)


if __name__ == "__main__":
    main()
