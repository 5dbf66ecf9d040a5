#!/usr/bin/env python3
"""Draws the sign-in windows' pictures under login/ as RGBA PNGs, anti-aliased by 4x4
supersampling.  Run from the theme folder; the PNGs are committed, this script is how they were
made.

  UserPicMask.png      100x100  the round avatar's mask (opaque disc)
  banner.png           380x112  the login panel's head: a blue gradient with a cloud and arrows
  avatar_default.png    80x80   a grey head and shoulders in a disc
  avatar_ring.png       84x84   the avatar's ring; avatar_ring_hover.png the blue ring
  scan_ok.png          150x150  the scanned mark laid over the QR code
  input_box.png        300x36   an input's rounded frame; input_box_small.png 182x28
  ic_user.png, ic_lock.png 16x16  the account and password marks
"""
import math
import struct
import zlib

SUB = 4


def png(path, width, height, pixel):
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    r, g, b, a = pixel(x + (sx + 0.5) / SUB, y + (sy + 0.5) / SUB)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SUB * SUB
            a = acc[3] / n
            if a > 0:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(a * 255)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


NONE = (0, 0, 0, 0.0)


def disc(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(3))


def mask(x, y):
    return (255, 255, 255, 1.0) if disc(x, y, 50, 50, 49.5) else NONE


def banner(x, y):
    top, bottom = (43, 124, 233), (86, 170, 250)
    c = mix(top, bottom, (x / 380 + y / 112) / 2)
    # A white cloud of three discs and a base, with a ring of two arcs cut out.
    cloud = (disc(x, y, 172, 58, 20) or disc(x, y, 196, 48, 26) or disc(x, y, 220, 60, 18) or
             rounded_rect(x, y, 152, 58, 238, 78, 10))
    if cloud:
        ring = 11.0 <= math.hypot(x - 196, y - 62) <= 15.0
        gap = (x > 196 and y < 62 and x - 196 < 5) or (x < 196 and y > 62 and 196 - x < 5)
        if ring and not gap:
            return c + (1.0,)
        return (255, 255, 255, 1.0)
    # Soft light circles in the background.
    glow = 0.0
    for cx, cy, r in ((40, 100, 70), (350, 10, 60), (300, 110, 40)):
        if disc(x, y, cx, cy, r):
            glow += 0.06
    return mix(c, (255, 255, 255), glow) + (1.0,)


def avatar_default(x, y):
    if not disc(x, y, 40, 40, 39.5):
        return NONE
    person = disc(x, y, 40, 31, 13) or (disc(x, y, 40, 78, 27) and y > 50)
    return (255, 255, 255, 1.0) if person else (200, 208, 218, 1.0)


def ring(colour, width):
    def draw(x, y):
        d = math.hypot(x - 42, y - 42)
        return colour + (1.0,) if 41.5 - width <= d <= 41.5 else NONE
    return draw


def scan_ok(x, y):
    if disc(x, y, 75, 75, 30):
        # A white check in a green disc.
        u, v = x - 75, y - 75
        on_short = abs((v - 2) - (u + 8) * 1.0) < 3.2 and -14 <= u <= -2
        on_long = abs((v + 0) + (u - 0) * 1.2 - 4 - 6) < 3.4 and -3 <= u <= 15
        if on_short or on_long:
            return (255, 255, 255, 1.0)
        return (52, 178, 92, 1.0)
    return (255, 255, 255, 0.86)


def input_box(width, height):
    def draw(x, y):
        outer = rounded_rect(x, y, 0, 0, width, height, 4)
        inner = rounded_rect(x, y, 1, 1, width - 1, height - 1, 3)
        if inner:
            return (255, 255, 255, 1.0)
        if outer:
            return (205, 212, 222, 1.0)
        return NONE
    return draw


def ic_user(x, y):
    grey = (140, 150, 165, 1.0)
    if disc(x, y, 8, 5, 3.4) or (disc(x, y, 8, 17, 7.5) and y > 9.5 and y < 15.5):
        return grey
    return NONE


def ic_lock(x, y):
    grey = (140, 150, 165, 1.0)
    body = rounded_rect(x, y, 2.5, 7, 13.5, 15, 1.5)
    shackle = 2.6 <= math.hypot(x - 8, y - 7) <= 4.2 and y <= 7.5
    if body and not disc(x, y, 8, 10.5, 1.3):
        return grey
    if shackle:
        return grey
    return NONE


if __name__ == "__main__":
    png("login/UserPicMask.png", 100, 100, mask)
    png("login/banner.png", 380, 112, banner)
    png("login/avatar_default.png", 80, 80, avatar_default)
    png("login/avatar_ring.png", 84, 84, ring((225, 229, 235), 2))
    png("login/avatar_ring_hover.png", 84, 84, ring((43, 124, 233), 3))
    png("login/scan_ok.png", 150, 150, scan_ok)
    png("login/input_box.png", 300, 36, input_box(300, 36))
    png("login/input_box_small.png", 182, 28, input_box(182, 28))
    png("login/ic_user.png", 16, 16, ic_user)
    png("login/ic_lock.png", 16, 16, ic_lock)
