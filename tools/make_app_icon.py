#!/usr/bin/env python3
"""Draws the application icon and writes icons/icon.ico: 32-bit bitmaps of 16 to 128 pixels and
a 256-pixel PNG. The artwork: a microphone capsule on a rounded indigo square."""
import math
import struct
import sys
import zlib

SIZES = [16, 20, 24, 30, 32, 36, 40, 44, 48, 64, 128]
PNG_SIZE = 256


def coverage(inside, x, y, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def rounded_rect(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r and x0 <= px <= x1 and y0 <= py <= y1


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


def bitmap_image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # alpha decides; the AND mask is all clear
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, size * size * 4 + len(mask), 0, 0, 0, 0)
    return header + b''.join(rows) + mask


def png_image(size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            raw += bytes(pixel(size, x, y))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


def main(out):
    images = [(s, bitmap_image(s)) for s in SIZES] + [(PNG_SIZE, png_image(PNG_SIZE))]
    offset = 6 + 16 * len(images)
    head = struct.pack('<HHH', 0, 1, len(images))
    entries = b''
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, 'wb') as f:
        f.write(head + entries + b''.join(d for _, d in images))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'icons/icon.ico')
