#!/usr/bin/env python3
"""Draws the images of the configuration panel, the notices and the warning bar as RGBA PNGs
(the panel's backgrounds and bars keep the ".gft" names the panel asks for; their bytes are
PNG).  Shapes are anti-aliased by 4x4 supersampling.  Run from the theme folder; the images are
committed, this script is how they were made."""
import math
import struct
import zlib

SUB = 4


def write_png(path, width, height, pixel):
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            row += bytes(pixel(x, y))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(len(a)))


def coverage(inside, x, y):
    hits = 0
    for sy in range(SUB):
        for sx in range(SUB):
            if inside(x + (sx + 0.5) / SUB, y + (sy + 0.5) / SUB):
                hits += 1
    return hits / (SUB * SUB)


def over(base, colour, alpha):
    """colour (RGB) with alpha over base (RGBA)."""
    a = alpha + base[3] / 255 * (1 - alpha)
    if a == 0:
        return (0, 0, 0, 0)
    rgb = [(colour[i] * alpha + base[i] * base[3] / 255 * (1 - alpha)) / a for i in range(3)]
    return tuple(int(round(v)) for v in rgb) + (int(round(a * 255)),)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bang(cx, top, bottom, w):
    """An exclamation mark: a bar from top to bottom - 0.3 of the height and a dot."""
    h = bottom - top
    bar = rounded_rect(cx - w / 2, top, cx + w / 2, top + h * 0.62, w / 2)
    dot = disc(cx, bottom - w * 0.6, w * 0.62)
    return lambda x, y: bar(x, y) or dot(x, y)


def panel_background(path, width, height, header, top, bottom, ring):
    """A white panel whose top band is a vertical gradient, with a faint ring motif."""
    def pixel(x, y):
        if y < header:
            c = mix(top, bottom, y / header) + (255,)
            # two translucent rings at the right of the band
            for (cx, cy, r) in ((width - 40, 10, 46), (width - 10, header - 6, 30)):
                d = math.hypot(x - cx, y - cy)
                if abs(d - r) < 6:
                    c = over(c, ring, 0.10 * (1 - abs(d - r) / 6))
            return c
        if y == header:
            return (232, 236, 242, 255)
        return (255, 255, 255, 255)
    write_png(path, width, height, pixel)


def bar(path, colour):
    inside = rounded_rect(0, 0, 212, 6, 3)
    write_png(path, 212, 6, lambda x, y: colour + (int(255 * coverage(inside, x, y)),))


def glyph(path, size, shape, colour):
    write_png(path, size, size,
              lambda x, y: colour + (int(255 * coverage(shape, x, y)),))


def warn_icon(path, size, colour):
    c = size / 2
    ring = disc(c, c, c - 0.5)
    mark = bang(c, size * 0.2, size * 0.82, size * 0.14)

    def pixel(x, y):
        a = coverage(ring, x, y)
        m = coverage(mark, x, y)
        base = colour + (int(255 * a),)
        return over(base, (255, 255, 255), m * a) if m else base
    write_png(path, size, size, pixel)


def space_full(path):
    size = 48
    body = rounded_rect(4, 10, 44, 40, 6)
    fill = rounded_rect(9, 26, 39, 34, 3)
    lid = rounded_rect(12, 6, 36, 12, 3)

    def pixel(x, y):
        a = coverage(body, x, y)
        c = (43, 124, 233, int(255 * a))
        f = coverage(fill, x, y)
        if f:
            c = over(c, (229, 57, 53), f)
        l = coverage(lid, x, y)
        if l:
            c = over(c, (147, 190, 246), l)
        return c
    write_png(path, size, size, pixel)


def main():
    blue = ((64, 140, 242), (33, 106, 214))
    gold = ((245, 176, 65), (226, 132, 28))
    purple = ((120, 84, 214), (78, 52, 170))
    for name, (w, h, band) in {"": (240, 450, 64), "taskbar_": (250, 490, 74)}.items():
        prefix = "bg_" if not name else "taskbar_bg_"
        panel_background("Config/%s.gft" % ("bg_menu" if not name else "taskbar_bg"),
                         w, h, band, blue[0], blue[1], (255, 255, 255))
        panel_background("Config/%svip.gft" % prefix, w, h, band, gold[0], gold[1],
                         (255, 255, 255))
        panel_background("Config/%ssvip.gft" % prefix, w, h, band, purple[0], purple[1],
                         (255, 215, 120))
    bar("Config/progress_storage_blue.gft", (43, 124, 233))
    bar("Config/progress_storage_red.gft", (229, 57, 53))
    play = lambda x, y: (x >= 4 and y >= 3 and y <= 13 and
                         abs(y - 8) <= (13 - x) * 5 / 9 + 0.01 and x <= 13)
    pause = lambda x, y: (3 <= y <= 13) and (4 <= x <= 7 or 9 <= x <= 12)
    glyph("MainFrame/ic_play.png", 16, play, (43, 124, 233))
    glyph("MainFrame/ic_pause.png", 16, pause, (43, 124, 233))
    warn_icon("ServiceNotify/reserve_warn.png", 18, (229, 57, 53))
    warn_icon("ServiceNotify/freeze_big.png", 32, (229, 57, 53))
    warn_icon("YellowBar/icon_18warn.png", 18, (245, 166, 35))
    space_full("ServiceNotify/space_full.png")


if __name__ == "__main__":
    main()
