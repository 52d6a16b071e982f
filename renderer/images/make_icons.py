#!/usr/bin/env python3
"""Draws the renderer's device icons and its logo.

Orvel-icon-<size>.png: square, 8-bit RGBA; LogoOrvel.jpg: 335 x 335, the same drawing
on an opaque background (the setup page shows it beside its title; the PNG is turned into
a JPEG by ffmpeg). A gold ring with five level bars inside, on a dark rounded square;
every pixel is the average of 4 x 4 samples. Run it again after changing the drawing:
    python3 renderer/images/make_icons.py renderer/images
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SIZES = (335, 240, 120, 48)  # the sizes the device description advertises
SAMPLES = 4
LOGO_SIDE = 335

BACK_TOP = (0x1D, 0x2A, 0x3A)
BACK_BOTTOM = (0x0C, 0x13, 0x1B)
RING = (0xE2, 0xB4, 0x5C)
BARS = (0xF3, 0xEF, 0xE4)
BAR_HEIGHTS = (0.16, 0.28, 0.38, 0.26, 0.14)  # fractions of the icon
BAR_WIDTH = 0.045
BAR_GAP = 0.028


def inside_rounded_square(x, y, radius=0.2):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def colour_at(x, y, opaque=False):
    """RGB of the point (x, y) in [0, 1) squared, or None outside the icon."""
    if not opaque and not inside_rounded_square(x, y):
        return None
    r = math.hypot(x - 0.5, y - 0.5)
    if abs(r - 0.33) <= 0.04:
        return RING
    total = len(BAR_HEIGHTS) * BAR_WIDTH + (len(BAR_HEIGHTS) - 1) * BAR_GAP
    left = 0.5 - total / 2
    for i, h in enumerate(BAR_HEIGHTS):
        x0 = left + i * (BAR_WIDTH + BAR_GAP)
        if x0 <= x < x0 + BAR_WIDTH and abs(y - 0.5) <= h / 2:
            return BARS
    return tuple(round(a + (b - a) * y) for a, b in zip(BACK_TOP, BACK_BOTTOM))


def pixels(size, colour=colour_at):
    """RGBA rows of the drawing colour(x, y) (None outside); the media server's icons too."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            alpha = acc[3] // n
            if acc[3]:
                # colour is the average over the covered samples (no dark fringe)
                covered = acc[3] // 255
                row += bytes((acc[0] // covered, acc[1] // covered, acc[2] // covered, alpha))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(size, colour=colour_at):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels(size, colour), 9)) + chunk(b"IEND", b""))


def write_logo(path, side, colour):
    """The drawing colour(x, y) as a JPEG of side x side (the PNG turned into it by ffmpeg)."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "logo.png")
        with open(source, "wb") as f:
            f.write(png(side, colour))
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", source, "-q:v", "2", path], check=True)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for size in SIZES:
        with open(f"{folder}/Orvel-icon-{size}.png", "wb") as f:
            f.write(png(size))
    write_logo(f"{folder}/LogoOrvel.jpg", LOGO_SIDE, lambda x, y: colour_at(x, y, True))


if __name__ == "__main__":
    main()
