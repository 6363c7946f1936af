#!/usr/bin/env python3
"""Writes the program's icon file: the 256-pixel image as PNG, the smaller ones as they are.

    make_icon.py <256-pixel RGBA PNG> <icon file of the smaller images> <output icon file>

Windows (Vista and later) takes a PNG for an icon image, and for the 256-pixel one it is the usual
form: an uncompressed 32-bit bitmap of that size is 256 KiB. The PNG goes in byte for byte, and
ImageMagick makes the smaller bitmaps, which older code paths that draw small icons expect."""

import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def fail(message):
    sys.exit("make_icon.py: " + message)


def main(png_path, small_path, out_path):
    with open(png_path, "rb") as f:
        png = f.read()
    if png[:8] != PNG_SIGNATURE or png[12:16] != b"IHDR":
        fail("%s is not a PNG" % png_path)
    width, height, depth, color = struct.unpack_from(">IIBB", png, 16)
    if (width, height, depth, color) != (256, 256, 8, 6):
        fail("%s must be 256 x 256 with 8-bit RGBA (is %d x %d, depth %d, colour type %d)"
             % (png_path, width, height, depth, color))

    with open(small_path, "rb") as f:
        small = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", small, 0)
    if (reserved, kind) != (0, 1):
        fail("%s is not an icon file" % small_path)
    # (width, height, colours, planes, bits, image bytes); width and height 0 mean 256.
    images = [(0, 0, 0, 1, 32, png)]
    for i in range(count):
        w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", small, 6 + 16 * i)
        if w == 0:
            continue
        images.append((w, h, colours, planes, bits, small[offset : offset + size]))

    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for w, h, colours, planes, bits, image in images:
        directory += struct.pack("<BBBBHHII", w, h, colours, 0, planes, bits, len(image), offset + len(body))
        body += image
    with open(out_path, "wb") as f:
        f.write(directory + body)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        fail(__doc__.splitlines()[2].strip())
    main(*sys.argv[1:])
