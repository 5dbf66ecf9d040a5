#!/usr/bin/env python3
"""Draws the notice dialog's icons (Dialog/s_ic_info.png, Dialog/s_ic_warn.png) as 32x32 RGBA PNGs:
a filled disc with a white "i" or "!", anti-aliased by 4x4 supersampling.  Run from the theme
folder; the PNGs are committed, this script is how they were made."""
import struct
import sys
import zlib

SIZE = 32
SUB = 4


def inside_disc(x, y):
    c = SIZE / 2
    return (x - c) ** 2 + (y - c) ** 2 <= (SIZE / 2 - 1) ** 2


def rounded_bar(x, y, x0, y0, x1, y1):
    r = (x1 - x0) / 2
    if y0 + r <= y <= y1 - r:
        return x0 <= x <= x1
    cy = y0 + r if y < y0 + r else y1 - r
    return (x - (x0 + r)) ** 2 + (y - cy) ** 2 <= r * r


def dot(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def glyph_info(x, y):
    return dot(x, y, 16, 9.5, 2.4) or rounded_bar(x, y, 14, 13.5, 18, 25)


def glyph_warn(x, y):
    return rounded_bar(x, y, 14, 6.5, 18, 19) or dot(x, y, 16, 23.5, 2.4)


def draw(colour, glyph):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            disc = mark = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    x = px + (sx + 0.5) / SUB
                    y = py + (sy + 0.5) / SUB
                    if inside_disc(x, y):
                        disc += 1
                        if glyph(x, y):
                            mark += 1
            n = SUB * SUB
            if disc == 0:
                row += bytes([0, 0, 0, 0])
                continue
            t = mark / disc
            r, g, b = (round(c + (255 - c) * t) for c in colour)
            row += bytes([r, g, b, round(255 * disc / n)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "Dialog"
    with open(folder + "/s_ic_info.png", "wb") as f:
        f.write(draw((0x2B, 0x7C, 0xE9), glyph_info))
    with open(folder + "/s_ic_warn.png", "wb") as f:
        f.write(draw((0xF5, 0x9A, 0x23), glyph_warn))
