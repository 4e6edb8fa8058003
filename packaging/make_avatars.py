#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws a picture for every contact of the demo profile (sim/profiles/
demo.ini): a head and shoulders on a disc, in a colour of its own and with
one of a few backgrounds, so each contact looks different in Pidgin. Writes
sim/profiles/avatars/<contact>.png (RGBA, standard library only); the profile
names each file with AVATAR=avatars/<contact>.png. Telephone numbers ("+...")
get none, as in Skype."""
import colorsys
import configparser
import os
import struct
import zlib

SIZE = 64
BACKGROUNDS = ("plain", "stripes", "dots", "checks")


def colour(hue, lightness, saturation=0.65):
    return tuple(int(255 * c) for c in colorsys.hls_to_rgb(hue, lightness, saturation))


def pixel(x, y, hue, background):
    c = (SIZE - 1) / 2.0
    dx, dy = x - c, y - c
    if dx * dx + dy * dy > (SIZE / 2.0) ** 2:
        return (0, 0, 0, 0)
    head = dx * dx + (y - SIZE * 0.38) ** 2 <= (SIZE * 0.17) ** 2
    shoulders = y >= SIZE * 0.62 and dx * dx / (SIZE * 0.33) ** 2 + (y - SIZE) ** 2 / (SIZE * 0.40) ** 2 <= 1
    if head or shoulders:
        return (*colour(hue, 0.88), 255)
    light = {
        "plain": False,
        "stripes": (x + y) // 6 % 2 == 0,
        "dots": (x % 10 - 5) ** 2 + (y % 10 - 5) ** 2 <= 5,
        "checks": (x // 8 + y // 8) % 2 == 0,
    }[background]
    return (*colour(hue, 0.50 if light else 0.40), 255)


def png(hue, background):
    rows = b"".join(
        b"\0" + b"".join(bytes(pixel(x, y, hue, background)) for x in range(SIZE)) for y in range(SIZE))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    profiles = os.path.join(root, "sim", "profiles")
    profile = configparser.ConfigParser(interpolation=None)
    profile.optionxform = str
    profile.read(os.path.join(profiles, "demo.ini"))
    contacts = [s[len("user:"):] for s in profile.sections()
                if s.startswith("user:") and not s.startswith("user:+")]
    out = os.path.join(profiles, "avatars")
    os.makedirs(out, exist_ok=True)
    for i, name in enumerate(contacts):
        # Hues spread round the wheel, backgrounds taking turns.
        image = png(i / len(contacts), BACKGROUNDS[i % len(BACKGROUNDS)])
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(image)
