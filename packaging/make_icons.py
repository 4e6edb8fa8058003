#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws the protocol icons that Pidgin shows next to accounts and buddies:
"skype" (a blue disc with a white ring) and "skypeout" (the same in green,
for telephone contacts), at the three sizes Pidgin looks for. Writes plain
RGBA PNG files with the standard library only."""
import os
import struct
import zlib

COLOURS = {"skype": (0x1E, 0x88, 0xE5), "skypeout": (0x43, 0xA0, 0x47)}
SIZES = (16, 22, 48)


def pixel(size, x, y, colour):
    # Four samples per pixel smooth the edges.
    centre = (size - 1) / 2.0
    outer, ring_out, ring_in = size / 2.0, size * 0.32, size * 0.20
    covered = [0, 0]
    for dx in (0.25, 0.75):
        for dy in (0.25, 0.75):
            d = ((x - 0.5 + dx - centre) ** 2 + (y - 0.5 + dy - centre) ** 2) ** 0.5
            if d <= outer:
                covered[0 if ring_in <= d <= ring_out else 1] += 1
    white, disc = covered[0] / 4.0, covered[1] / 4.0
    alpha = white + disc
    if alpha == 0:
        return (0, 0, 0, 0)
    mix = [int((255 * white + c * disc) / alpha) for c in colour]
    return (*mix, int(255 * alpha))


def png(size, colour):
    rows = b"".join(
        b"\0" + b"".join(bytes(pixel(size, x, y, colour)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pixmaps")
    for size in SIZES:
        os.makedirs(os.path.join(here, str(size)), exist_ok=True)
        for name, colour in COLOURS.items():
            with open(os.path.join(here, str(size), name + ".png"), "wb") as out:
                out.write(png(size, colour))
