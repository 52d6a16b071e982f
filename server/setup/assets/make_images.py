#!/usr/bin/env python3
"""Draws the media server's device icons and its logo.

Orvel-icon-<side>.png: square 8-bit RGBA PNGs; LogoOrvel.jpg: 335 x 335, made from the
same drawing on an opaque background (the PNG is turned into a JPEG by ffmpeg). The drawing: three stacked record sleeves (a library) with a gold disc peeking
out, on a dark rounded square; every pixel is the average of 4 x 4 samples. Run it again
after changing the drawing:
    python3 server/setup/assets/make_images.py server/setup/assets
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SIDES = (335, 240, 120, 48)  # the sizes the device description advertises
LOGO_SIDE = 335
SAMPLES = 4

BACK_TOP = (0x22, 0x2B, 0x33)
BACK_BOTTOM = (0x0E, 0x12, 0x17)
DISC = (0xE2, 0xB4, 0x5C)
DISC_LABEL = (0x7A, 0x1F, 0x2B)
SLEEVES = ((0x9E, 0x98, 0x8A), (0xC9, 0xC3, 0xB4), (0xF3, 0xEF, 0xE4))  # back to front


def inside_rounded_square(x, y, radius=0.2):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def colour_at(x, y, opaque):
    """RGB of the point (x, y) in [0, 1) squared, or None outside the icon."""
    if not opaque and not inside_rounded_square(x, y):
        return None
    # three sleeves, back to front, each shifted down and right
    for i in range(3):
        k = 2 - i  # front sleeve drawn last, so test it first
        x0, y0 = 0.20 + 0.07 * k, 0.22 + 0.07 * k
        if x0 <= x < x0 + 0.42 and y0 <= y < y0 + 0.42:
            return SLEEVES[k]
        if k == 2:
            # the disc of the front sleeve, half out of it on the right
            r = math.hypot(x - (x0 + 0.42), y - (y0 + 0.21))
            if r <= 0.05:
                return DISC_LABEL
            if r <= 0.19 and x >= x0 + 0.42:
                return DISC
    return tuple(round(a + (b - a) * y) for a, b in zip(BACK_TOP, BACK_BOTTOM))


def pixels(side, opaque=False):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(side):
        row = bytearray([0])  # filter type: none
        for px in range(side):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / side,
                                  (py + (sy + 0.5) / SAMPLES) / side, opaque)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            if acc[3]:
                covered = acc[3] // 255  # colour averaged over covered samples only
                row += bytes((acc[0] // covered, acc[1] // covered, acc[2] // covered,
                              acc[3] // n))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(side, opaque=False):
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels(side, opaque), 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for side in SIDES:
        with open(f"{folder}/Orvel-icon-{side}.png", "wb") as f:
            f.write(png(side))
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "logo.png")
        with open(source, "wb") as f:
            f.write(png(LOGO_SIDE, opaque=True))
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", source, "-q:v", "2",
                        f"{folder}/LogoOrvel.jpg"], check=True)


if __name__ == "__main__":
    main()
