#!/usr/bin/env python3
"""Draws the main window's images under main/: the state icons, the twelve frames of the sync
animation, the file-type thumbnails of the transfer list, the notice strip's icon and the two
flat backgrounds.  Shapes are coverage functions, anti-aliased by 4x4 supersampling, written as
RGBA PNGs.  Run from the theme folder; the PNGs are committed, this script is how they were made."""
import math
import os
import struct
import zlib

SUB = 4
BLUE = (43, 124, 233)
GREEN = (46, 170, 98)
RED = (229, 72, 61)
GREY = (138, 150, 170)
GOLD = (240, 168, 40)
WHITE = (255, 255, 255)


def png(path, size, pixels):
    w, h = size
    raw = b"".join(b"\x00" + bytes(v for px in pixels[y * w:(y + 1) * w] for v in px) for y in range(h))
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(path, size, layers):
    """layers: list of (colour, coverage(x, y) -> bool) in unit coordinates 0..1, painted in order."""
    w, h = size
    out = []
    for py in range(h):
        for px in range(w):
            r = g = b = a = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    x = (px + (sx + 0.5) / SUB) / w
                    y = (py + (sy + 0.5) / SUB) / h
                    colour = None
                    for c, cover in layers:
                        if cover(x, y):
                            colour = c
                    if colour:
                        r += colour[0]; g += colour[1]; b += colour[2]; a += 1
            n = SUB * SUB
            out.append((int(r / a) if a else 0, int(g / a) if a else 0, int(b / a) if a else 0, int(255 * a / n)))
    png(path, size, out)


def disc(cx, cy, rad):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


def ring(cx, cy, r0, r1, start=0.0, sweep=360.0):
    def f(x, y):
        d = math.hypot(x - cx, y - cy)
        if not r0 <= d <= r1:
            return False
        ang = (math.degrees(math.atan2(y - cy, x - cx)) - start) % 360
        return ang <= sweep
    return f


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rrect(x0, y0, x1, y1, r):
    def f(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return f


def poly(points):
    def f(x, y):
        inside = False
        n = len(points)
        for i in range(n):
            (x0, y0), (x1, y1) = points[i], points[(i + 1) % n]
            if (y0 > y) != (y1 > y) and x < (x1 - x0) * (y - y0) / (y1 - y0) + x0:
                inside = not inside
        return inside
    return f


def thick_line(ax, ay, bx, by, t):
    def f(x, y):
        dx, dy = bx - ax, by - ay
        k = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (ax + k * dx), y - (ay + k * dy)) <= t
    return f


def check(t=0.07):
    a, b = thick_line(0.28, 0.52, 0.44, 0.68, t), thick_line(0.44, 0.68, 0.73, 0.36, t)
    return lambda x, y: a(x, y) or b(x, y)


def bang():
    a, b = rrect(0.45, 0.22, 0.55, 0.6, 0.05), disc(0.5, 0.74, 0.06)
    return lambda x, y: a(x, y) or b(x, y)


def arrows(rot):
    """Two arcs chasing each other with arrow heads, turned by rot degrees."""
    parts = []
    for base in (rot, rot + 180):
        parts.append(ring(0.5, 0.5, 0.22, 0.31, base + 20, 130))
        tip = math.radians(base + 150)
        cx, cy = 0.5 + 0.265 * math.cos(tip), 0.5 + 0.265 * math.sin(tip)
        tx, ty = -math.sin(tip), math.cos(tip)
        nx, ny = math.cos(tip), math.sin(tip)
        parts.append(poly([(cx + nx * 0.12, cy + ny * 0.12), (cx - nx * 0.12, cy - ny * 0.12),
                           (cx + tx * 0.13, cy + ty * 0.13)]))
    return lambda x, y: any(p(x, y) for p in parts)


def folder():
    a = rrect(0.1, 0.22, 0.48, 0.4, 0.05)
    b = rrect(0.1, 0.3, 0.9, 0.8, 0.06)
    return lambda x, y: a(x, y) or b(x, y)


def cloud():
    parts = [disc(0.38, 0.55, 0.17), disc(0.58, 0.45, 0.22), disc(0.75, 0.6, 0.14), rrect(0.2, 0.55, 0.88, 0.74, 0.09)]
    return lambda x, y: any(p(x, y) for p in parts)


def document(band):
    body = poly([(0.2, 0.08), (0.62, 0.08), (0.8, 0.26), (0.8, 0.92), (0.2, 0.92)])
    fold = poly([(0.62, 0.08), (0.8, 0.26), (0.62, 0.26)])
    stripe = rect(0.2, 0.56, 0.8, 0.78)
    return [((240, 243, 248), body), ((205, 212, 224), fold), (band, stripe)]


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    mf = "main/MainFrame/"
    big = (52, 52)
    render(mf + "ic_sync_pause.png", big, [(GREY, disc(0.5, 0.5, 0.48)), (WHITE, rrect(0.36, 0.3, 0.45, 0.7, 0.03)),
                                           (WHITE, rrect(0.55, 0.3, 0.64, 0.7, 0.03))])
    render(mf + "ic_sync_syncing.png", big, [(BLUE, disc(0.5, 0.5, 0.48)), (WHITE, arrows(0))])
    render(mf + "ic_sync_done.png", big, [(GREEN, disc(0.5, 0.5, 0.48)), (WHITE, check())])
    render(mf + "ic_error.png", big, [(RED, disc(0.5, 0.5, 0.48)), (WHITE, bang())])
    render(mf + "ic_scanning.png", big, [((222, 234, 252), disc(0.5, 0.5, 0.48)), (BLUE, ring(0.5, 0.5, 0.38, 0.46, 270, 250))])
    render(mf + "ic_folder_local.png", (40, 40), [(GOLD, folder())])
    render(mf + "ic_folder_cloud.png", (40, 40), [(BLUE, cloud())])
    render(mf + "ic_all_synced.png", (80, 80), [((226, 245, 234), disc(0.5, 0.5, 0.48)), (GREEN, disc(0.5, 0.5, 0.34)),
                                                 (WHITE, check(0.06))])
    render(mf + "ic_error_small.png", (20, 20), [(RED, disc(0.5, 0.5, 0.48)), (WHITE, bang())])
    render(mf + "ic_play.png", (16, 16), [(BLUE, poly([(0.28, 0.18), (0.82, 0.5), (0.28, 0.82)]))])
    render(mf + "ic_pause.png", (16, 16), [(BLUE, rect(0.25, 0.18, 0.42, 0.82)), (BLUE, rect(0.58, 0.18, 0.75, 0.82))])
    render(mf + "btn_blue_normal.gft", (8, 8), [(BLUE, rect(0, 0, 1, 1))])
    for i in range(12):
        render(mf + "sync/ic_sync_%d.png" % i, big, [(BLUE, disc(0.5, 0.5, 0.48)), (WHITE, arrows(i * 30))])
    thumbs = {"pic": (46, 170, 98), "doc": BLUE, "xls": (30, 140, 80), "term": (20, 160, 200),
              "vid": (150, 90, 210), "mp3": (230, 110, 40), "pdf": RED, "ppt": (225, 100, 50),
              "psd": (30, 90, 170), "zip": (160, 120, 60), "fla": (200, 50, 60), "txt": GREY,
              "unknown": (170, 178, 192)}
    for name, colour in thumbs.items():
        render("main/ListControl/thumb_40/list_icon_%s.png" % name, (32, 32), document(colour))
    render("main/ListControl/thumb_40/list_icon_folder.png", (32, 32), [(GOLD, folder())])
    diamond = poly([(0.5, 0.1), (0.9, 0.42), (0.5, 0.92), (0.1, 0.42)])
    render("main/YellowBar/ic_svip.png", (16, 16), [(GOLD, diamond), ((255, 222, 140), poly([(0.5, 0.1), (0.7, 0.42), (0.3, 0.42)]))])
    render("main/YellowBar/bg_white.gft", (8, 8), [((255, 246, 217), rect(0, 0, 1, 1))])


if __name__ == "__main__":
    main()
