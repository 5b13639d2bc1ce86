#!/usr/bin/env python3
"""Draws the PC's text screen, as SCRDUMP.COM saved it, into a PNG picture,
with the display's own 8x16 font and the VGA's nine-pixel character cells.

  render_screen.py SCREEN.BIN FONT.BIN OUT.PNG
"""
import struct
import sys
import zlib

PALETTE = [
    (0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
    (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
    (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255),
]


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(screen, font):
    columns, rows, cursor_row, cursor_column = screen[0], screen[1], screen[2], screen[3]
    cells = screen[5:]
    width, height = columns * 9, rows * 16
    image = [bytearray(width * 3) for _ in range(height)]
    for r in range(rows):
        for c in range(columns):
            character, attribute = cells[(r * columns + c) * 2], cells[(r * columns + c) * 2 + 1]
            fg, bg = PALETTE[attribute & 0x0F], PALETTE[(attribute >> 4) & 0x07]
            for y in range(16):
                bits = font[character * 16 + y]
                if r == cursor_row and c == cursor_column and y >= 14:
                    bits = 0xFF
                # The ninth column repeats the eighth for the line-drawing characters.
                ninth = bits & 1 if 0xC0 <= character <= 0xDF else 0
                line = image[r * 16 + y]
                for x in range(9):
                    on = (bits >> (7 - x)) & 1 if x < 8 else ninth
                    line[(c * 9 + x) * 3:(c * 9 + x) * 3 + 3] = bytes(fg if on else bg)
    return png(width, height, image)


def main():
    screen = open(sys.argv[1], "rb").read()
    font = open(sys.argv[2], "rb").read()
    with open(sys.argv[3], "wb") as f:
        f.write(render(screen, font))


if __name__ == "__main__":
    main()
