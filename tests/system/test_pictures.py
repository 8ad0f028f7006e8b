"""The picture halving of the system test, on pictures whose every pixel is known: rows
stored with each of PNG's five filters, odd sizes, palettes with transparency."""

import random
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the run lands in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import pictures  # noqa: E402


def paeth(a, b, c):
    """The PNG format's Paeth predictor, written out apart from the code under test."""
    estimate = a + b - c
    distances = [abs(estimate - a), abs(estimate - b), abs(estimate - c)]
    return [a, b, c][distances.index(min(distances))]


def filtered(rows, bpp):
    """The rows as a PNG stores them, row y with filter y mod 5."""
    out = b""
    previous = bytes(len(rows[0]))
    for y, row in enumerate(rows):
        kind = y % 5
        line = bytearray()
        for i, value in enumerate(row):
            left = row[i - bpp] if i >= bpp else 0
            up = previous[i]
            upper_left = previous[i - bpp] if i >= bpp else 0
            predictor = [0, left, up, (left + up) >> 1,
                         paeth(left, up, upper_left)][kind]
            line.append((value - predictor) & 0xFF)
        out += bytes([kind]) + bytes(line)
        previous = row
    return out


def png(width, height, colour, rows, extra=()):
    data = pictures.SIGNATURE + pictures._chunk(
        b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
    for kind, body in extra:
        data += pictures._chunk(kind, body)
    bpp = pictures.BYTES_PER_PIXEL[colour]
    return data + pictures._chunk(b"IDAT", zlib.compress(filtered(rows, bpp))) + \
        pictures._chunk(b"IEND", b"")


def decoded(data):
    """(header, extra chunks, pixel rows) of a PNG file."""
    header, idat, extra = None, b"", []
    for kind, body in pictures._chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind != b"IEND":
            extra.append((kind, body))
    bpp = pictures.BYTES_PER_PIXEL[header[3]]
    return header, extra, pictures._unfilter(zlib.decompress(idat), header[0], header[1], bpp)


class HalveTest(unittest.TestCase):
    def halve(self, data):
        with tempfile.TemporaryDirectory() as folder:
            source, target = Path(folder, "in.png"), Path(folder, "out.png")
            source.write_bytes(data)
            pictures.halve(source, target)
            return decoded(target.read_bytes())

    def test_every_filter_and_an_odd_size_keep_the_even_pixels(self):
        generator = random.Random(7)
        width, height, bpp = 7, 11, 4
        rows = [bytes(generator.randrange(256) for _ in range(width * bpp))
                for _ in range(height)]
        header, extra, out = self.halve(png(width, height, 6, rows))
        self.assertEqual(header[:4], (4, 6, 8, 6))
        self.assertEqual(extra, [])
        wanted = [b"".join(row[x * bpp:(x + 1) * bpp] for x in range(0, width, 2))
                  for row in rows[::2]]
        self.assertEqual(out, wanted)

    def test_palette_and_transparency_stay_with_the_indexes(self):
        palette = (b"PLTE", bytes(range(12)))
        transparency = (b"tRNS", b"\x00\x80")
        rows = [bytes([(x + y) % 4 for x in range(6)]) for y in range(4)]
        header, extra, out = self.halve(png(6, 4, 3, rows, [palette, transparency]))
        self.assertEqual(header[:4], (3, 2, 8, 3))
        self.assertEqual(extra, [palette, transparency])
        self.assertEqual(out, [bytes([0, 2, 0]), bytes([2, 0, 2])])

    def test_pictures_it_cannot_halve_are_refused(self):
        sixteen_bit = pictures.SIGNATURE + pictures._chunk(
            b"IHDR", struct.pack(">IIBBBBB", 2, 2, 16, 2, 0, 0, 0))
        with self.assertRaises(ValueError):
            self.halve(sixteen_bit + pictures._chunk(b"IEND", b""))
        with self.assertRaises(ValueError):
            self.halve(b"GIF89a")


if __name__ == "__main__":
    unittest.main()
