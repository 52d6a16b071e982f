#!/usr/bin/env python3
"""Draws the media server's device icons and its logo.

Orvel-icon-<side>.png: square 8-bit RGBA PNGs; LogoOrvel.jpg: 335 x 335, made from the
same drawing on an opaque background (the PNG is turned into a JPEG by ffmpeg). The
drawing: three stacked record sleeves (a library) with a gold disc peeking out, on a dark
rounded square; every pixel is the average of 4 x 4 samples (the renderer's helpers in
renderer/images/make_icons.py). Run it again after changing the drawing:
    python3 server/setup/assets/make_images.py server/setup/assets
"""
import math
import os
import sys

# The renderer's drawing helpers: the rounded square, the 4 x 4 sampling, the PNG and the
# logo writers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../renderer/images"))
from make_icons import inside_rounded_square, png, write_logo  # noqa: E402

SIDES = (335, 240, 120, 48)  # the sizes the device description advertises
LOGO_SIDE = 335

BACK_TOP = (0x22, 0x2B, 0x33)
BACK_BOTTOM = (0x0E, 0x12, 0x17)
DISC = (0xE2, 0xB4, 0x5C)
DISC_LABEL = (0x7A, 0x1F, 0x2B)
SLEEVES = ((0x9E, 0x98, 0x8A), (0xC9, 0xC3, 0xB4), (0xF3, 0xEF, 0xE4))  # back to front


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


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for side in SIDES:
        with open(f"{folder}/Orvel-icon-{side}.png", "wb") as f:
            f.write(png(side, lambda x, y: colour_at(x, y, False)))
    write_logo(f"{folder}/LogoOrvel.jpg", LOGO_SIDE, lambda x, y: colour_at(x, y, True))


if __name__ == "__main__":
    main()
