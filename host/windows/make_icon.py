#!/usr/bin/env python3
"""Writes a Windows icon file whose images are the given PNG files, stored as PNG (32 bits per
pixel each, as rsvg-convert renders them). Usage: make_icon.py OUT.ico IMAGE.png..."""
import struct
import sys


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if depth != 8 or colour != 6:
        raise SystemExit("the icon's images must be 8-bit RGBA PNG files")
    return width, height


def main() -> None:
    out, *paths = sys.argv[1:]
    images = [open(path, "rb").read() for path in paths]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, body = b"", b""
    for data in images:
        width, height = png_size(data)
        if not (1 <= width <= 256 and 1 <= height <= 256):
            raise SystemExit("icon images are 1 to 256 pixels")
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                               offset + len(body))
        body += data
    with open(out, "wb") as file:
        file.write(header + entries + body)


main()
