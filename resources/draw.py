#!/usr/bin/env python3
"""Draws the game's two pictures with the standard library only.

pellix.ico: a Windows icon with 16, 24, 32 and 48 px images as 32-bit bitmaps and a 256 px
image stored as PNG, and the same 256 px image alone for desktop menus. img/background.png: the 282 x 550 backdrop of the well, 8-bit RGB
without alpha, a black field with a muted grey emblem in its middle.

Run from anywhere; the files are written next to this script. The output is deterministic.
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, rows, alpha):
    """Encodes rows of (r, g, b[, a]) tuples as a PNG with colour type 6 or 2."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type None
        for px in row:
            raw.extend(px if alpha else px[:3])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def dib32(size, rows):
    """A 32-bit icon bitmap: header, bottom-up BGRA pixels, then an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels.extend((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_stride * size)


def ico(images):
    """images: list of (size, bytes); a size of 256 is written as 0 in the directory."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def over(dst, src):
    """Source-over compositing of premultiplied (r, g, b, a) floats."""
    k = 1.0 - src[3]
    return tuple(s + d * k for s, d in zip(src, dst))


def render(width, height, layers, samples, background=(0.0, 0.0, 0.0, 0.0)):
    """Rasterises layers [(inside(x, y) -> bool, (r, g, b, a))] in pixel coordinates with
    samples x samples supersampling; returns rows of 8-bit straight-alpha RGBA tuples."""
    premult = [(test, (c[0] / 255 * c[3] / 255, c[1] / 255 * c[3] / 255,
                       c[2] / 255 * c[3] / 255, c[3] / 255)) for test, c in layers]
    offsets = [(i + 0.5) / samples for i in range(samples)]
    n = samples * samples
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for oy in offsets:
                y = py + oy
                for ox in offsets:
                    x = px + ox
                    c = background
                    for test, colour in premult:
                        if test(x, y):
                            c = over(c, colour)
                    for i in range(4):
                        acc[i] += c[i]
            a = acc[3] / n
            if a <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            row.append(tuple(min(255, round(acc[i] / n / a * 255)) for i in range(3))
                       + (round(a * 255),))
        rows.append(row)
    return rows


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ring(cx, cy, r_out, r_in):
    def inside(x, y):
        d = (x - cx) ** 2 + (y - cy) ** 2
        return r_in * r_in <= d <= r_out * r_out
    return inside


def block(layers, x, y, s, fill, light, dark):
    """One bevelled square of side s at (x, y): shadow rim, light rim, face."""
    rim = max(s * 0.12, 0.6)
    layers.append((rounded_rect(x, y, x + s, y + s, s * 0.12), dark))
    layers.append((rounded_rect(x, y, x + s - rim, y + s - rim, s * 0.12), light))
    layers.append((rounded_rect(x + rim, y + rim, x + s - rim, y + s - rim, s * 0.08), fill))


def shade(colour, factor):
    return tuple(min(255, round(c * factor)) for c in colour[:3]) + (255,)


# The T piece of the game, pointing down: the cells (column, row) in a 3 x 2 grid.
T_CELLS = [(0, 0), (1, 0), (2, 0), (1, 1)]


def icon_layers(size):
    s = float(size)
    layers = [(rounded_rect(0, 0, s, s, s * 0.18), (18, 20, 26, 255)),
              (rounded_rect(s * 0.04, s * 0.04, s * 0.96, s * 0.96, s * 0.15), (30, 33, 42, 255))]
    cell = s * 0.27
    left = (s - 3 * cell) / 2
    top = s * 0.16
    colours = [(255, 35, 45), (0, 229, 242), (254, 232, 7), (140, 65, 218)]
    for (c, r), colour in zip(T_CELLS, colours):
        fill = colour + (255,)
        block(layers, left + c * cell, top + r * cell, cell, fill, shade(fill, 1.35),
              shade(fill, 0.55))
    # A floor line under the piece, as in the well.
    layers.append((rounded_rect(s * 0.14, s * 0.80, s * 0.86, s * 0.86, s * 0.02),
                   (120, 124, 134, 255)))
    return layers


def background_layers(width, height):
    cx, cy = width / 2, height / 2
    grey = (52, 52, 52, 255)
    layers = [(ring(cx, cy, 96, 90), (38, 38, 38, 255)),
              (ring(cx, cy, 84, 82), (30, 30, 30, 255))]
    cell = 36
    left = cx - 1.5 * cell
    top = cy - cell
    for c, r in T_CELLS:
        block(layers, left + c * cell, top + r * cell, cell, grey, (66, 66, 66, 255),
              (34, 34, 34, 255))
    return layers


def main():
    images = []
    for size in (16, 24, 32, 48):
        images.append((size, dib32(size, render(size, size, icon_layers(size), 4))))
    big = render(256, 256, icon_layers(256), 3)
    images.append((256, png(256, 256, big, alpha=True)))
    with open(os.path.join(HERE, "pellix.ico"), "wb") as f:
        f.write(ico(images))
    # The same 256 px picture for the desktop entry of an installed game.
    with open(os.path.join(HERE, "velmora-brickfall.png"), "wb") as f:
        f.write(png(256, 256, big, alpha=True))

    width, height = 282, 550
    rows = render(width, height, background_layers(width, height), 3, (0.0, 0.0, 0.0, 1.0))
    os.makedirs(os.path.join(HERE, "img"), exist_ok=True)
    with open(os.path.join(HERE, "img", "background.png"), "wb") as f:
        f.write(png(width, height, rows, alpha=False))


if __name__ == "__main__":
    main()
