"""The charging screen's pictures at half their size, for the guest's small panel.

The cirrus framebuffer shows at most 512 lines, and the pictures are made for a panel of
1280: at full size the percentage under the 480-line battery falls below the bottom edge.
Halved (every second pixel of every second line), picture and percentage fit on 640x480.
Each picture keeps its own PNG colour type, palette and transparency, so the loader reads
the same kinds of file as on the phone.
"""

import struct
import zlib
from pathlib import Path

SIGNATURE = b"\x89PNG\r\n\x1a\n"
BYTES_PER_PIXEL = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}  # 8-bit samples, by colour type


def _chunks(data):
    if not data.startswith(SIGNATURE):
        raise ValueError("not a PNG file")
    at = len(SIGNATURE)
    while at < len(data):
        length, = struct.unpack(">I", data[at:at + 4])
        yield data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length


def _chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                upper_left = previous[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + _paeth(left, previous[i], upper_left)) & 0xFF
        elif kind != 0:
            raise ValueError(f"unknown PNG filter {kind}")
        rows.append(bytes(line))
        previous = line
    return rows


def halve(source, target):
    """Writes `source` at half its width and height to `target`."""
    header = None
    idat = []
    extra = []  # PLTE, tRNS: what the pixels need besides themselves
    for kind, body in _chunks(Path(source).read_bytes()):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind in (b"PLTE", b"tRNS"):
            extra.append((kind, body))
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or interlace or colour not in BYTES_PER_PIXEL:
        raise ValueError(f"{source}: only 8-bit, non-interlaced pictures can be halved")
    bpp = BYTES_PER_PIXEL[colour]
    rows = _unfilter(zlib.decompress(b"".join(idat)), width, height, bpp)
    halved = []
    for row in rows[::2]:
        halved.append(b"\0" + b"".join(row[x:x + bpp] for x in range(0, len(row), 2 * bpp)))
    out = SIGNATURE + _chunk(b"IHDR", struct.pack(">IIBBBBB", (width + 1) // 2,
                                                  (height + 1) // 2, 8, colour, 0, 0, 0))
    for kind, body in extra:
        out += _chunk(kind, body)
    out += _chunk(b"IDAT", zlib.compress(b"".join(halved), 9)) + _chunk(b"IEND", b"")
    Path(target).write_bytes(out)


def halve_all(source_dir, target_dir):
    """Halves every picture of `source_dir` into `target_dir`; returns how many."""
    target_dir = Path(target_dir)
    target_dir.mkdir(parents=True, exist_ok=True)
    for old in target_dir.glob("*.png"):
        old.unlink()
    count = 0
    for picture in sorted(Path(source_dir).glob("*.png")):
        halve(picture, target_dir / picture.name)
        count += 1
    return count
