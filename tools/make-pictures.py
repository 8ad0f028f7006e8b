#!/usr/bin/env python3
"""Draws the charging screen's pictures and writes them as PNG files.

Usage: tools/make-pictures.py [OUTPUT_DIR]   (default res/offmode_charging_images)

Also writes the loader's fuzzing seeds into tests/fuzz/corpus/load_image/.
Standard library only; the same script gives the same pixels on every run.

The pictures, for a 720x1280 panel:
- charging_00 .. charging_09 (RGBA, 480x480): a battery on a transparent background.
  Its charge rises over frames 0 to 4, so that frame 4 (also shown for a full battery)
  is full; over frames 5 to 9 it stays full while a band of light runs up the cells.
- error (RGB, 480x480): the battery's outline, empty and dim, crossed out in red.
- r_0 .. r_9, r_percent and the same with y_ and w_ (palette with transparency):
  rounded segment digits, 72x112, and a percent sign of the same height, 96x112, in
  red, yellow and white. Each palette holds one colour at 16 levels of coverage. The 1,
  with a flag and a foot in the middle of its cell, is as wide as the others, so that
  numbers read as one ("21%", not "2 1%").
"""

import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# --- PNG writing ------------------------------------------------------------------------


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(width, height, colour_type, rows, palette=None, trns=None, interlace=0):
    """rows: one bytes object per row, as the file stores it (without filter bytes)."""
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, interlace))
    if palette is not None:
        out += chunk(b"PLTE", bytes(c for rgb in palette for c in rgb))
    if trns is not None:
        out += chunk(b"tRNS", bytes(trns))
    raw = b"".join(b"\x00" + row for row in rows)
    out += chunk(b"IDAT", zlib.compress(raw, 9))
    out += chunk(b"IEND", b"")
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- Shapes as signed distances (negative inside), in pixels ------------------------------


def rounded_box(px, py, cx, cy, half_w, half_h, radius):
    qx = abs(px - cx) - half_w + radius
    qy = abs(py - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def capsule(px, py, ax, ay, bx, by, half_thickness):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half_thickness


def polygon(px, py, points):
    """Signed distance to a simple polygon."""
    d = float("inf")
    inside = False
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        t = min(max(((px - ax) * ex + (py - ay) * ey) / (ex * ex + ey * ey), 0.0), 1.0)
        d = min(d, math.hypot(px - ax - t * ex, py - ay - t * ey))
        if (ay > py) != (by > py) and px < ax + (py - ay) * ex / (by - ay):
            inside = not inside
    return -d if inside else d


def coverage(distance):
    """Pixel coverage from the distance at the pixel's centre."""
    return min(max(0.5 - distance, 0.0), 1.0)


def over(dst, colour, alpha):
    """Non-premultiplied source-over of (r, g, b) with alpha 0..1 onto [r, g, b, a]."""
    if alpha <= 0.0:
        return dst
    out_a = alpha + dst[3] * (1.0 - alpha)
    mix = [(colour[i] * alpha + dst[i] * dst[3] * (1.0 - alpha)) / out_a for i in range(3)]
    return [mix[0], mix[1], mix[2], out_a]


def to_byte(value):
    return max(0, min(255, int(round(value))))


# --- The battery ----------------------------------------------------------------------------

SIZE = 480
BODY = (240.0, 262.0, 110.0, 188.0, 30.0)  # centre x, centre y, half width, half height, radius
OUTLINE = 13.0
CAP = (240.0, 62.0, 46.0, 16.0, 8.0)
CELL_INSET = 24.0  # from the body's edge to the charge
OUTLINE_COLOUR = (222, 226, 232)
EMPTY_COLOUR = (38, 44, 52)
EMPTY_ALPHA = 0.55
CHARGE_LOW = (40, 178, 92)
CHARGE_HIGH = (126, 226, 104)
BOLT = [(262, 150), (196, 272), (236, 272), (214, 378), (286, 246), (244, 246), (270, 150)]
BOLT_COLOUR = (255, 255, 255)
CELL_TOP = BODY[1] - BODY[3] + CELL_INSET
CELL_BOTTOM = BODY[1] + BODY[3] - CELL_INSET


def battery_layers():
    """Per pixel of the battery's box: outline, cell, glass and bolt coverage."""
    x0, x1 = int(BODY[0] - BODY[2]) - 2, int(BODY[0] + BODY[2]) + 3
    y0, y1 = int(CAP[1] - CAP[3]) - 2, int(BODY[1] + BODY[3]) + 3
    cx, cy, hw, hh, r = BODY
    layers = {}
    for y in range(y0, y1):
        py = y + 0.5
        for x in range(x0, x1):
            px = x + 0.5
            body = rounded_box(px, py, cx, cy, hw, hh, r)
            ring = abs(body + OUTLINE / 2) - OUTLINE / 2
            cap = rounded_box(px, py, *CAP)
            outline = coverage(min(ring, max(cap, -body - 1.0)))
            cell = coverage(rounded_box(px, py, cx, cy, hw - CELL_INSET, hh - CELL_INSET, r - CELL_INSET / 2))
            glass = coverage(capsule(px, py, cx - hw + 44, CELL_TOP + 26, cx - hw + 44, CELL_BOTTOM - 40, 7.0))
            bolt = coverage(polygon(px, py, BOLT))
            if outline or cell:
                layers[(x, y)] = (outline, cell, glass * cell, bolt)
    return layers


def charging_frame(layers, frame):
    level = min(frame + 1, 5) / 5.0  # share of the cell that is charged
    charge_top = CELL_BOTTOM - level * (CELL_BOTTOM - CELL_TOP)
    band = None
    if frame >= 5:  # a band of light rising through the full cell
        band = CELL_BOTTOM - (frame - 4.5) / 5.0 * (CELL_BOTTOM - CELL_TOP)
    pixels = bytearray(SIZE * SIZE * 4)
    for (x, y), (outline, cell, glass, bolt) in layers.items():
        py = y + 0.5
        dst = [0.0, 0.0, 0.0, 0.0]
        if cell:
            charged = min(max(py - charge_top + 0.5, 0.0), 1.0)
            t = (CELL_BOTTOM - py) / (CELL_BOTTOM - CELL_TOP)
            green = [CHARGE_LOW[i] + (CHARGE_HIGH[i] - CHARGE_LOW[i]) * t for i in range(3)]
            dst = over(dst, EMPTY_COLOUR, EMPTY_ALPHA * cell)
            dst = over(dst, green, charged * cell)
            if band is not None:
                dst = over(dst, (255, 255, 255), 0.35 * cell * max(0.0, 1.0 - abs(py - band) / 30.0))
            dst = over(dst, (255, 255, 255), 0.22 * glass)
            dst = over(dst, BOLT_COLOUR, bolt * (0.95 if charged else 0.7))
        dst = over(dst, OUTLINE_COLOUR, outline)
        i = (y * SIZE + x) * 4
        pixels[i:i + 4] = bytes([to_byte(dst[0]), to_byte(dst[1]), to_byte(dst[2]), to_byte(dst[3] * 255)])
    rows = [bytes(pixels[y * SIZE * 4:(y + 1) * SIZE * 4]) for y in range(SIZE)]
    return png_bytes(SIZE, SIZE, 6, rows)


def error_picture(layers):
    """The battery's outline, dim and empty, crossed out in red, on opaque black."""
    red = (228, 52, 44)
    pixels = bytearray(SIZE * SIZE * 3)
    cx, cy = BODY[0], BODY[1]
    arm = 96.0
    for y in range(SIZE):
        py = y + 0.5
        for x in range(SIZE):
            px = x + 0.5
            outline = layers.get((x, y), (0.0, 0.0, 0.0, 0.0))[0]
            dst = [0.0, 0.0, 0.0, 1.0]
            dst = over(dst, (120, 124, 130), outline)
            cross = min(capsule(px, py, cx - arm, cy - arm, cx + arm, cy + arm, 17.0),
                        capsule(px, py, cx - arm, cy + arm, cx + arm, cy - arm, 17.0))
            dst = over(dst, red, coverage(cross))
            i = (y * SIZE + x) * 3
            pixels[i:i + 3] = bytes(to_byte(c) for c in dst[:3])
    rows = [bytes(pixels[y * SIZE * 3:(y + 1) * SIZE * 3]) for y in range(SIZE)]
    return png_bytes(SIZE, SIZE, 2, rows)


# --- Digits -------------------------------------------------------------------------------

DIGIT_W, DIGIT_H, PERCENT_W = 72, 112, 96
LEVELS = 16  # palette entries: coverage 0/15 .. 15/15 of the set's colour
SEGMENTS = {  # which of a b c d e f g each digit lights
    0: "abcdef", 1: "bc", 2: "abged", 3: "abgcd", 4: "fgbc",
    5: "afgcd", 6: "afgedc", 7: "abc", 8: "abcdefg", 9: "abcdfg",
}
SETS = {"r": (236, 64, 52), "y": (246, 200, 44), "w": (240, 242, 244)}


LEFT, RIGHT, TOP, BOTTOM = 14.0, 58.0, 12.0, 100.0  # the segments' centre lines
GAP = 7.0  # between the ends of two segments that meet


def segment_lines():
    left, right, top, bottom = LEFT, RIGHT, TOP, BOTTOM
    middle = (top + bottom) / 2
    gap = GAP
    return {
        "a": (left + gap, top, right - gap, top),
        "b": (right, top + gap, right, middle - gap),
        "c": (right, middle + gap, right, bottom - gap),
        "d": (left + gap, bottom, right - gap, bottom),
        "e": (left, middle + gap, left, bottom - gap),
        "f": (left, top + gap, left, middle - gap),
        "g": (left + gap, middle, right - gap, middle),
    }


def glyph_rows(width, distance):
    rows = []
    for y in range(DIGIT_H):
        row = bytearray(width)
        for x in range(width):
            row[x] = int(round(coverage(distance(x + 0.5, y + 0.5)) * (LEVELS - 1)))
        rows.append(bytes(row))
    return rows


def one_lines():
    """The 1 stands in the middle of its cell, with a flag and a foot, and so spans about
    as much of the cell as the other digits. As the two right-hand segments alone it left
    a digit's width of black on its left, and "21%" read as "2 1%"."""
    stem = (LEFT + RIGHT) / 2 + 4.0
    middle = (TOP + BOTTOM) / 2
    return [
        (stem, TOP, stem, middle - GAP / 2),
        (stem, middle + GAP / 2, stem, BOTTOM - GAP),
        (stem - GAP, TOP + 3.0, LEFT + 8.0, TOP + 16.0),  # the flag
        (LEFT + 10.0, BOTTOM, RIGHT - 6.0, BOTTOM),  # the foot
    ]


def digit_rows(digit):
    lines = segment_lines()
    lit = one_lines() if digit == 1 else [lines[s] for s in SEGMENTS[digit]]
    return glyph_rows(DIGIT_W, lambda px, py: min(capsule(px, py, *line, 6.5) for line in lit))


def percent_rows():
    def distance(px, py):
        upper = abs(math.hypot((px - 26) / 1.0, (py - 30) / 1.15) - 14.0) - 5.5
        lower = abs(math.hypot((px - 70) / 1.0, (py - 82) / 1.15) - 14.0) - 5.5
        bar = capsule(px, py, 76.0, 14.0, 20.0, 98.0, 5.5)
        return min(upper, lower, bar)
    return glyph_rows(PERCENT_W, distance)


def palette_png(width, rows, colour):
    palette = [colour] * LEVELS
    trns = [round(255 * i / (LEVELS - 1)) for i in range(LEVELS)]
    return png_bytes(width, DIGIT_H, 3, rows, palette=palette, trns=trns)


# --- Fuzzing seeds: one small file of each kind the loader meets ----------------------------


def seeds():
    rgb = [bytes(v for x in range(5) for v in (x * 40, y * 60, 90)) for y in range(3)]
    rgba = [bytes(v for x in range(4) for v in (x * 60, 255 - y * 60, 30, x * 80)) for y in range(4)]
    indices = [bytes((x + y) % 4 for x in range(6)) for y in range(2)]
    palette = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    return {
        "rgb": png_bytes(5, 3, 2, rgb),
        "rgba": png_bytes(4, 4, 6, rgba),
        "palette": png_bytes(6, 2, 3, indices, palette=palette),
        "palette_trns": png_bytes(6, 2, 3, indices, palette=palette, trns=[0, 128]),
        "rgb_trns": png_bytes(5, 3, 2, rgb, trns=[0, 0, 0, 60, 0, 90]),
    }


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "res", "offmode_charging_images")
    os.makedirs(out, exist_ok=True)
    layers = battery_layers()
    for frame in range(10):
        write(os.path.join(out, "charging_%02d.png" % frame), charging_frame(layers, frame))
    write(os.path.join(out, "error.png"), error_picture(layers))
    for prefix, colour in SETS.items():
        for digit in range(10):
            write(os.path.join(out, "%s_%d.png" % (prefix, digit)), palette_png(DIGIT_W, digit_rows(digit), colour))
        write(os.path.join(out, "%s_percent.png" % prefix), palette_png(PERCENT_W, percent_rows(), colour))

    corpus = os.path.join(ROOT, "tests", "fuzz", "corpus", "load_image")
    os.makedirs(corpus, exist_ok=True)
    for name, data in seeds().items():
        write(os.path.join(corpus, name + ".png"), data)
    write(os.path.join(corpus, "digit.png"), palette_png(DIGIT_W, digit_rows(4), SETS["y"]))


if __name__ == "__main__":
    main()
