#!/usr/bin/env python3
"""Draws the tray icons (tray/<number>.png, 32x32 RGBA): a cloud in the product's blue with a
badge for the state: a tick (complete), "!" (error), a turning arrow in four steps (syncing), two
bars (paused); grey for signed out or disconnected.  Anti-aliased by 4x4 supersampling.  Run from
the theme folder; the PNGs are committed, this script is how they were made."""
import math
import struct
import zlib

SIZE = 32
SUB = 4
BLUE = (30, 136, 229)
GREY = (150, 156, 165)
GREEN = (46, 170, 80)
RED = (224, 62, 54)
ORANGE = (240, 160, 30)
WHITE = (255, 255, 255)


def cloud(x, y):
    parts = [(11, 17, 6.5), (18, 13, 8), (24, 18, 5.5)]
    if any((x - cx) ** 2 + (y - cy) ** 2 <= r * r for cx, cy, r in parts):
        return y <= 23.5
    return 5 <= x <= 28.5 and 17 <= y <= 23.5


def badge(x, y):
    return (x - 23) ** 2 + (y - 23) ** 2 <= 8.5 ** 2


def ring(x, y):
    return (x - 23) ** 2 + (y - 23) ** 2 <= 6.8 ** 2


def tick(x, y):
    def seg(ax, ay, bx, by, w):
        dx, dy = bx - ax, by - ay
        t = max(0, min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= w * w
    return seg(19, 23, 22, 26.5, 1.3) or seg(22, 26.5, 27.5, 19.5, 1.3)


def bang(x, y):
    return (21.8 <= x <= 24.2 and 17.5 <= y <= 24.5) or (x - 23) ** 2 + (y - 27.3) ** 2 <= 1.5 ** 2


def pause(x, y):
    return 18.5 <= y <= 27.5 and (19.5 <= x <= 21.8 or 24.2 <= x <= 26.5)


def arrow(step):
    start = step * math.pi / 2

    def inside(x, y):
        dx, dy = x - 23, y - 23
        r = math.hypot(dx, dy)
        a = (math.atan2(dy, dx) - start) % (2 * math.pi)
        if 3.2 <= r <= 5.2 and a <= 1.5 * math.pi:
            return True
        # the head at the arc's end
        hx = 23 + 4.2 * math.cos(start + 1.5 * math.pi)
        hy = 23 + 4.2 * math.sin(start + 1.5 * math.pi)
        return math.hypot(x - hx, y - hy) <= 2.6 and (a >= 1.35 * math.pi)
    return inside


def draw(body, mark, mark_color, mark_bg):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    x = px + (sx + 0.5) / SUB
                    y = py + (sy + 0.5) / SUB
                    color = None
                    if mark and badge(x, y):
                        color = mark_color if mark(x, y) else mark_bg
                    elif cloud(x, y):
                        color = body
                    if color:
                        for i in range(3):
                            acc[i] += color[i]
                        acc[3] += 255
            n = SUB * SUB
            a = acc[3] / n
            if a:
                row += bytes(int(acc[i] / (acc[3] / 255)) for i in range(3)) + bytes([int(a)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(b"".join(rows))


def png(raw):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


ICONS = {
    214: (BLUE, None, None, None),             # normal
    226: (BLUE, None, None, None),             # normal (older desktops)
    211: (BLUE, tick, WHITE, GREEN),           # sync complete
    213: (BLUE, bang, WHITE, RED),             # sync error
    215: (BLUE, bang, WHITE, ORANGE),          # warnings (types 4 to 7)
    216: (BLUE, bang, WHITE, ORANGE),
    217: (BLUE, bang, WHITE, ORANGE),
    218: (BLUE, bang, WHITE, ORANGE),
    220: (GREY, None, None, None),             # signed out, disconnected
    223: (BLUE, arrow(0), WHITE, (21, 101, 192)),        # syncing, four steps
    232: (BLUE, arrow(1), WHITE, (21, 101, 192)),
    233: (BLUE, arrow(2), WHITE, (21, 101, 192)),
    222: (BLUE, arrow(3), WHITE, (21, 101, 192)),
    235: (BLUE, pause, WHITE, ORANGE),         # paused
}

if __name__ == "__main__":
    for number, (body, mark, color, bg) in ICONS.items():
        with open("tray/%d.png" % number, "wb") as f:
            f.write(draw(body, mark, color, bg))
