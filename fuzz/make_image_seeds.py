#!/usr/bin/python3
# Writes the seeds of fuzz_image: fuzz/make_image_seeds.py DIRECTORY (the
# checkout's fuzz/seeds_image). Each seed is one byte that picks the update
# (bits 0-1: /UC, /UD, /UP, /UR; bit 2: /C7E) and the image file. Seeds
# named ok-* are burnt, bad-* are refused with nothing written (the replay in
# tests/flash/tools/image_seeds_test.cpp checks both).
import os
import struct
import sys

MAGIC = b"BELKORBOOTBLOCK"
TOOL_ID = b"Duplitrans FlashUtility V#3.110 "
FS = 0xA00000


def header(load, start, length, kind, os_flag=0):
    h = bytearray(512)
    h[0:15] = MAGIC
    struct.pack_into("<IIII", h, 16, load, 0, start, length)
    struct.pack_into("<I", h, 36, os_flag)
    struct.pack_into("<h", h, 284, kind)
    h[324:356] = TOOL_ID
    return h


def data(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def plain(h, body):
    struct.pack_into("<I", h, 320, 0)
    struct.pack_into("<I", h, 320, (sum(h) + sum(body)) & 0xFFFFFFFF)
    return bytes(h) + body


def bitmap(words, body, length=None):
    n = len(words)
    length = len(body) if length is None else length  # as a dump writes it
    h = header(0xA0100000, 0xA0100000, length, 7)
    # The sum: the header with its id whole and no parameters, the table, and
    # the claimed length's bytes from the table on (the data behind the word
    # is as long as the claimed length).
    summed = bytearray(h)
    summed[356:512] = bytes(156)
    table = struct.pack("<I", n) + b"".join(struct.pack("<I", w) for w in words)
    total = sum(summed) + sum(table) + sum(body[: max(0, length - len(table))])
    struct.pack_into("<I", h, 320, total & 0xFFFFFFFF)
    struct.pack_into("<I", h, 348, n)
    for i, w in enumerate(words):
        struct.pack_into("<I", h, 352 + 4 * i, w)
    if n == 0:
        struct.pack_into("<I", h, 352, 0)
    return bytes(h) + bytes([0x42, 0x4D, 0x36, 0xE5]) + body


def params(h, entries):
    struct.pack_into("<I", h, 356, len(entries))
    at = 360
    for ident, value in entries:
        struct.pack_into("<II", h, at, (ident << 16) + 1, value)
        at += 8
    struct.pack_into("<I", h, at, 0xFFFF0000)
    return h


seeds = {
    "ok-bitmap": (0, bitmap([], data(200, 1))),
    "ok-bitmap-table": (0, bitmap([0x100, 0x101], data(300, 2))),
    "ok-os": (1, plain(header(0x1000, 0xFFFFFFFF, 400, 3, 1), data(400, 3))),
    "ok-os-no-flag": (1, plain(header(0x1000, 0x80000, 400, 3), data(400, 4))),
    "ok-direct": (2, plain(header(0xC0100000, FS, 256, 8), data(256, 5))),
    "ok-direct-params": (6, plain(params(header(0xC0100000, FS, 64, 8), [(1, 0x1000000)]), data(64, 6))),
    "ok-raw": (3, data(100, 7)),
    "bad-bitmap-length": (0, bitmap([], data(64, 8), 0xFFFFFFFF)),
    "bad-os-length": (1, plain(header(0x1000, 0xFFFFFFFF, 401, 3, 1), data(400, 9))),
    "bad-short-header": (2, MAGIC + data(100, 10)),
    "bad-sum": (2, plain(header(0xC0100000, FS, 64, 8), data(64, 11))[:-1] + b"\0"),
    "bad-params": (6, plain(params(header(0xC0100000, FS, 64, 8), [(1, 0x123)]), data(64, 12))),
    "bad-outside": (3, plain(header(0xC0100000, FS, 64, 8), data(64, 13))),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, (selector, image) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([selector]) + image)
