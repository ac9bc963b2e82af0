#!/usr/bin/env python3
"""Draws res/quillon.ico, the Windows program's icon, from res/quillon.png.

One image of 96 x 96 pixels in 256 colours, as the window's resources ask.
ImageMagick reduces the picture to a palette; this script writes the icon
itself, because ImageMagick's icon writer leaves the transparency mask of a
palette image empty, and the icon would then stand on a black square.

Usage: scripts/make-windows-icon.py [SOURCE.png] [OUT.ico]
Needs ImageMagick's convert (apt-get install imagemagick).
"""

import os
import struct
import subprocess
import sys
import tempfile

SIZE = 96
COLOURS = 256
# A pixel at least this opaque is drawn; anything fainter is masked out.
OPAQUE_FROM = "50%"


def convert_tool():
    # /usr/bin/convert is ImageMagick's own; another convert may shadow it on PATH.
    return "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def run(*args):
    subprocess.run([convert_tool(), *args], check=True)


def palette_image(source, work):
    """Pixels as palette indices (rows top-down) and the palette as RGB tuples."""
    bmp = os.path.join(work, "palette.bmp")
    # One colour short of 256, so that a slot stays free for exact black.
    run(source, "-resize", f"{SIZE}x{SIZE}!", "-background", "black", "-alpha", "remove",
        "-alpha", "off", "+dither", "-colors", str(COLOURS - 1), "-type", "Palette", "-compress", "None",
        f"BMP3:{bmp}")
    data = open(bmp, "rb").read()
    pixels_at = struct.unpack_from("<I", data, 10)[0]
    (header_size, width, height, _planes, bits, compression, _size, _xr, _yr, used,
     _important) = struct.unpack_from("<IiiHHIIiiII", data, 14)
    if (width, abs(height), bits, compression) != (SIZE, SIZE, 8, 0):
        sys.exit(f"unexpected palette image: {width}x{height}, {bits} bits, compression {compression}")
    used = used or COLOURS
    palette = []
    for i in range(used):
        b, g, r, _ = struct.unpack_from("<BBBB", data, 14 + header_size + 4 * i)
        palette.append((r, g, b))
    stride = (SIZE + 3) & ~3
    rows = [data[pixels_at + y * stride: pixels_at + y * stride + SIZE] for y in range(SIZE)]
    if height > 0:  # stored bottom-up
        rows.reverse()
    return [bytearray(row) for row in rows], palette


def opaque_mask(source, work):
    """True for every pixel that is drawn, rows top-down."""
    raw = os.path.join(work, "alpha.gray")
    run(source, "-resize", f"{SIZE}x{SIZE}!", "-alpha", "extract", "-threshold", OPAQUE_FROM,
        "-depth", "8", f"gray:{raw}")
    alpha = open(raw, "rb").read()
    return [[alpha[y * SIZE + x] != 0 for x in range(SIZE)] for y in range(SIZE)]


def icon_bytes(rows, palette, drawn):
    palette = list(palette)
    if (0, 0, 0) not in palette:
        palette.append((0, 0, 0))
    black = palette.index((0, 0, 0))
    palette += [(0, 0, 0)] * (COLOURS - len(palette))
    # Where the mask shows the background, the colour must be black: the
    # system ANDs the mask in, then XORs the colour over what is left.
    for y in range(SIZE):
        for x in range(SIZE):
            if not drawn[y][x]:
                rows[y][x] = black

    colour_rows = b"".join(bytes(row) for row in reversed(rows))  # bottom-up
    mask_stride = ((SIZE + 31) // 32) * 4
    mask_rows = bytearray()
    for y in reversed(range(SIZE)):
        row = bytearray(mask_stride)
        for x in range(SIZE):
            if not drawn[y][x]:
                row[x // 8] |= 0x80 >> (x % 8)
        mask_rows += row

    # An icon image is a DIB of twice its height: the colours, then the mask.
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 8, 0,
                       len(colour_rows) + len(mask_rows), 0, 0, COLOURS, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    image = info + colours + colour_rows + bytes(mask_rows)
    directory = struct.pack("<HHH", 0, 1, 1)
    # Width, height, colour count (0 means 256), reserved, planes, bits, size, offset.
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    return directory + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "res", "quillon.png")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "res", "quillon.ico")
    with tempfile.TemporaryDirectory() as work:
        rows, palette = palette_image(source, work)
        drawn = opaque_mask(source, work)
    with open(out, "wb") as f:
        f.write(icon_bytes(rows, palette, drawn))


if __name__ == "__main__":
    main()
