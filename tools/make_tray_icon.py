#!/usr/bin/env python3
"""Draws the tray icon and writes icons/tray.ico: five 32-bit bitmaps of 16, 20, 24, 32 and 40
pixels, each with its mask (16,398 bytes). The artwork: three sound bars on a round teal badge,
plain enough to read at 16 pixels in the notification area."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from icon_kit import bitmap_image, coverage, rounded_rect, write_ico  # noqa: E402

SIZES = [16, 20, 24, 32, 40]
# (centre x, half height) of each bar, in the unit square.
BARS = [(0.32, 0.14), (0.50, 0.26), (0.68, 0.18)]
BAR_HALF_WIDTH = 0.07


def pixel(size, x, y):
    s = float(size)
    u = lambda v: v / s
    badge = coverage(lambda a, b: (u(a) - 0.5) ** 2 + (u(b) - 0.5) ** 2 <= 0.47 ** 2, x, y)
    if badge == 0:
        return (0, 0, 0, 0)
    white = 0.0
    for cx, half in BARS:
        white += coverage(lambda a, b, cx=cx, half=half: rounded_rect(
            u(a), u(b), cx - BAR_HALF_WIDTH, 0.5 - half, cx + BAR_HALF_WIDTH, 0.5 + half, BAR_HALF_WIDTH), x, y)
    white = min(1.0, white)
    r, g, b = 18, 140, 132
    r = int(r + (255 - r) * white)
    g = int(g + (255 - g) * white)
    b = int(b + (255 - b) * white)
    return (r, g, b, int(255 * badge))


def main(out):
    write_ico(out, [(s, bitmap_image(s, pixel, mask_transparent=True)) for s in SIZES])


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'icons/tray.ico')
