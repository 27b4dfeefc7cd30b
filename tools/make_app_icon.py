#!/usr/bin/env python3
"""Draws the application icon and writes icons/icon.ico: 32-bit bitmaps of 16 to 128 pixels and
a 256-pixel PNG. The artwork: a microphone capsule on a rounded indigo square."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from icon_kit import bitmap_image, coverage, png_image, rounded_rect, write_ico  # noqa: E402

SIZES = [16, 20, 24, 30, 32, 36, 40, 44, 48, 64, 128]
PNG_SIZE = 256


def pixel(size, x, y):
    """RGBA of one pixel, in the icon's own 1x1 unit square scaled to `size`."""
    s = float(size)
    u = lambda v: v / s
    back = coverage(lambda a, b: rounded_rect(u(a), u(b), 0.04, 0.04, 0.96, 0.96, 0.22), x, y)
    if back == 0:
        return (0, 0, 0, 0)
    t = (y / s)
    r, g, b = int(88 + 40 * t), int(86 + 10 * t), int(214 - 40 * t)
    mic = coverage(lambda a, b: rounded_rect(u(a), u(b), 0.38, 0.18, 0.62, 0.60, 0.12), x, y)
    arc = coverage(lambda a, b: 0.20 <= math.hypot(u(a) - 0.5, u(b) - 0.46) <= 0.26 and u(b) >= 0.46, x, y)
    stem = coverage(lambda a, b: 0.47 <= u(a) <= 0.53 and 0.70 <= u(b) <= 0.80, x, y)
    base = coverage(lambda a, b: rounded_rect(u(a), u(b), 0.36, 0.78, 0.64, 0.83, 0.02), x, y)
    white = min(1.0, mic + arc + stem + base)
    r = int(r + (255 - r) * white)
    g = int(g + (255 - g) * white)
    b = int(b + (255 - b) * white)
    return (r, g, b, int(255 * back))


def main(out):
    write_ico(out, [(s, bitmap_image(s, pixel)) for s in SIZES] + [(PNG_SIZE, png_image(PNG_SIZE, pixel))])


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'icons/icon.ico')
