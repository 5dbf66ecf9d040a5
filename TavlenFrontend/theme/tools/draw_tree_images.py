#!/usr/bin/env python3
"""Draws the folder tree's images into DirTree/ as RGBA PNGs: the three check-box states with
their hover forms, the expand and collapse arrows with their hover forms, the folder icon, and the first-run
view's default avatar (Beginner/default_head.png).
Shapes are tested per sub-pixel (4x4 supersampling).  Run from the theme folder; the PNGs are
committed, this script is how they were made."""
import struct
import sys
import zlib

SUB = 4
BLUE = (0x2B, 0x7C, 0xE9)
GREY = (0x9A, 0xA3, 0xAE)
DARK = (0x5F, 0x6B, 0x7A)
WHITE = (0xFF, 0xFF, 0xFF)
FOLDER = (0xF5, 0xB9, 0x42)
FOLDER_DARK = (0xE0, 0x9A, 0x1E)


def png(size, pixel):
    """pixel(x, y) -> (r, g, b, a) or None, sampled on sub-pixels."""
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    c = pixel(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += bytes([0, 0, 0, 0])
            else:
                row += bytes([round(acc[0] / n), round(acc[1] / n), round(acc[2] / n),
                              round(255 * n / (SUB * SUB))])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def rounded_box(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def check_box(state, hot):
    size = 14
    frame = BLUE if (hot or state) else GREY

    def pixel(x, y):
        if not rounded_box(x, y, 0.5, 0.5, 13.5, 13.5, 2.5):
            return None
        inner = rounded_box(x, y, 1.7, 1.7, 12.3, 12.3, 1.6)
        if state == 0:
            return WHITE if inner else frame
        if not inner:
            return frame
        if state == 2:
            return WHITE if 3.5 <= x <= 10.5 and 6 <= y <= 8 else BLUE
        # a tick: two strokes from (3.5, 7) to (6, 9.8) to (10.8, 4.2)
        def near(ax, ay, bx, by, w):
            dx, dy = bx - ax, by - ay
            t = max(0, min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= w * w
        return WHITE if near(3.5, 7, 6, 9.8, 1.05) or near(6, 9.8, 10.8, 4.2, 1.05) else BLUE
    return png(size, pixel)


def arrow(expanded, hot):
    size = 12
    colour = BLUE if hot else DARK

    def pixel(x, y):
        if expanded:  # pointing down
            return colour if 3 <= y <= 8.5 and abs(x - 6) <= (8.5 - y) * 0.8 else None
        return colour if 3 <= x <= 8.5 and abs(y - 6) <= (8.5 - x) * 0.8 else None
    return png(size, pixel)


def folder_icon():
    size = 16

    def pixel(x, y):
        if rounded_box(x, y, 1, 2.5, 7.5, 6, 1) and y < 5:
            return FOLDER_DARK
        if rounded_box(x, y, 1, 4, 15, 14, 1.2):
            return FOLDER if y > 5.2 else FOLDER_DARK
        return None
    return png(size, pixel)


def default_head():
    """A person's outline on a soft disc: the avatar until the account's own is there."""
    size = 80

    def pixel(x, y):
        if (x - 40) ** 2 + (y - 40) ** 2 > 39.5 ** 2:
            return None
        if (x - 40) ** 2 + (y - 31) ** 2 <= 13 ** 2:
            return WHITE
        if y >= 50 and (x - 40) ** 2 / 26 ** 2 + (y - 70) ** 2 / 22 ** 2 <= 1:
            return WHITE
        return (0xB8, 0xCB, 0xE6)
    return png(size, pixel)


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "DirTree"
    images = {
        "checkbox_nocheck.png": check_box(0, False),
        "checkbox_nocheckHL.png": check_box(0, True),
        "checkbox_check.png": check_box(1, False),
        "checkbox_checkHL.png": check_box(1, True),
        "checkbox_halfcheck.png": check_box(2, False),
        "checkbox_halfcheckHL.png": check_box(2, True),
        "treeExpand.png": arrow(True, False),
        "treeExpandHighlight.png": arrow(True, True),
        "treeUnexpand.png": arrow(False, False),
        "treeUnexpandHighlight.png": arrow(False, True),
        "folderIcon.png": folder_icon(),
    }
    for name, data in images.items():
        with open(folder + "/" + name, "wb") as f:
            f.write(data)
    with open(folder + "/../Beginner/default_head.png", "wb") as f:
        f.write(default_head())
