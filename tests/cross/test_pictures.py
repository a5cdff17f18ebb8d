#!/usr/bin/env python3
"""The pictures of a cross-built carwatch-draw against this machine's own: the same requests (a
week of the logbook, a first day labelled by the hour, a year of capacity estimates) drawn by
both must give pictures of the same size that differ at most in rounding (antialiased edges),
never in what is drawn or written.

    python3 tests/cross/test_pictures.py --draw DRAWER --native-draw NATIVE_DRAWER [-v]

DRAWER is the cross-built drawer as it can be started here (through the emulator)."""

import argparse
import os
import struct
import subprocess
import sys
import unittest
import zlib

DRAW = NATIVE_DRAW = None
HOUR = 3600 * 1000000
# 2026-12-14 00:00 in Seoul, a Monday.
MONDAY = 1797174000 * 1000000


def decode_png(data):
    """(width, height, rows of (r, g, b, a) bytes) of an 8-bit RGB or RGBA PNG, not interlaced."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, chunks, idat = 8, {}, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else
                                      up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line) if bpp == 4 else
                    b"".join(bytes(line[i:i + 3]) + b"\xff" for i in range(0, stride, 3)))
        previous = line
    return width, height, rows


def draw(drawer, request):
    env = {"PATH": "/usr/bin:/bin", "TZ": "Asia/Seoul", "LANG": "C.UTF-8",
           "HOME": os.environ.get("HOME", "/root")}
    proc = subprocess.run([drawer], input=request.encode(), capture_output=True, env=env,
                          timeout=240)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout


def week_request():
    samples, level, t = [], 80.0, MONDAY
    drives = [[MONDAY + (24 * d + 8) * HOUR, MONDAY + (24 * d + 9) * HOUR] for d in range(7)]
    charges = [[MONDAY + (24 * d + 19) * HOUR, MONDAY + (24 * d + 23) * HOUR] for d in (1, 4)]
    while t < MONDAY + 7 * 24 * HOUR:
        if any(a <= t < b for a, b in drives):
            level -= 0.2
        elif any(a <= t < b for a, b in charges):
            level = min(90.0, level + 0.3)
        else:
            level -= 0.002
        samples.append([t, round(level, 2)])
        t += 5 * 60 * 1000000
    # A drive still going reaches the right edge.
    drives.append([MONDAY + 7 * 24 * HOUR - HOUR, None])
    return ('{"picture":"battery","from":%d,"to":%d,"samples":%s,"drives":%s,"charges":%s}'
            % (MONDAY, MONDAY + 7 * 24 * HOUR, samples, drives, charges)).replace("None", "null")


def first_day_request():
    samples = [[MONDAY + i * 10 * 60 * 1000000, 70 - i * 0.1] for i in range(60)]
    return ('{"picture":"battery","from":%d,"to":%d,"samples":%s,"drives":[[%d,%d]],"charges":[]}'
            % (MONDAY, MONDAY + 10 * HOUR, samples, MONDAY + 2 * HOUR, MONDAY + 3 * HOUR))


def capacity_request():
    rows = [[MONDAY - (52 - w) * 7 * 24 * HOUR, 74.5 - w * 0.03 + (w % 5) * 0.2, 74.0 - w * 0.03,
             w % 11 == 0] for w in range(52)]
    return ('{"picture":"capacity","estimates":%s}' % rows).replace("True", "true") \
        .replace("False", "false")


class SamePictures(unittest.TestCase):
    def test_each_request_draws_the_same_picture(self):
        for name, request in (("a week", week_request()), ("a first day", first_day_request()),
                              ("a year's capacity", capacity_request())):
            with self.subTest(name):
                ours, native = draw(DRAW, request), draw(NATIVE_DRAW, request)
                w1, h1, rows1 = decode_png(ours)
                w2, h2, rows2 = decode_png(native)
                self.assertEqual((w1, h1), (w2, h2))
                # Per pixel, the largest difference of a channel; rounding moves an antialiased
                # edge by a few levels, a label or a line drawn elsewhere by far more.
                off = far = 0
                for a, b in zip(rows1, rows2):
                    if a == b:
                        continue
                    for i in range(0, len(a), 4):
                        d = max(abs(a[i + c] - b[i + c]) for c in range(4))
                        off += d > 0
                        far += d > 48
                pixels = w1 * h1
                print("\n%s: %dx%d, %d pixels differ (%d by more than 48 levels)%s"
                      % (name, w1, h1, off, far, ", byte for byte the same" if ours == native
                         else ""))
                self.assertLessEqual(far, pixels // 2000, "drawn differently")
                self.assertLessEqual(off, pixels // 100, "drawn differently")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--draw", required=True)
    parser.add_argument("--native-draw", required=True)
    args, rest = parser.parse_known_args()
    DRAW, NATIVE_DRAW = os.path.abspath(args.draw), os.path.abspath(args.native_draw)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
