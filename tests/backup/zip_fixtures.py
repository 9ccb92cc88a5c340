#!/usr/bin/env python3
"""Writes zip archives for the restore tests, entry by entry, with the compression method,
flags and attributes each test asks for. Reads a JSON description on standard input:
{"out": path, "entries": [{"name": str, "data_hex": str | "data_file": path,
  "method": 0|8|9|12|14|93|95, "link": bool, "encrypted": bool, "bad_crc": bool}]}"""
import bz2
import json
import lzma
import struct
import subprocess
import sys
import zipfile
import zlib


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, count):  # least significant bit first
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):  # Huffman codes go most significant bit first
        rev = 0
        for i in range(length):
            rev |= ((code >> i) & 1) << (length - 1 - i)
        self.bits(rev, length)

    def finish(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def fixed_litlen(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xC0 + sym - 280, 8)


# Deflate64: the length code 285 takes 16 extra bits over base 3, and distance codes 30 and 31
# reach 32769..65536.
LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
            131, 163, 195, 227, 3]
LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [16]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153]
DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12,
              13, 13, 14, 14]


def put_length(w, length):
    if length > 258:
        fixed_litlen(w, 285)
        w.bits(length - 3, 16)
        return
    for i in range(27, -1, -1):
        if length >= LEN_BASE[i]:
            fixed_litlen(w, 257 + i)
            w.bits(length - LEN_BASE[i], LEN_EXTRA[i])
            return


def put_distance(w, dist):
    for i in range(31, -1, -1):
        if dist >= DIST_BASE[i]:
            w.code(i, 5)
            w.bits(dist - DIST_BASE[i], DIST_EXTRA[i])
            return


def deflate64(data):
    """One fixed-Huffman block: a match with a distance beyond 32 KiB and a length beyond 258
    wherever the data repeats that far back, literals elsewhere."""
    w = BitWriter()
    w.bits(1, 1)
    w.bits(1, 2)
    i = 0
    while i < len(data):
        best = 0
        for dist in (40000, 65536):
            if i >= dist:
                n = 0
                while i + n < len(data) and n < 65538 and data[i + n] == data[i + n - dist]:
                    n += 1
                if n >= 3 and n > best:
                    best, best_dist = n, dist
        if best:
            put_length(w, best)
            put_distance(w, best_dist)
            i += best
        else:
            fixed_litlen(w, data[i])
            i += 1
    fixed_litlen(w, 256)
    return w.finish()


def compress(method, data):
    if method == 0:
        return data
    if method == 8:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == 9:
        return deflate64(data)
    if method == 12:
        return bz2.compress(data)
    if method == 14:
        c = zipfile._get_compressor(zipfile.ZIP_LZMA)
        return c.compress(data) + c.flush()
    if method == 93:
        return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
    if method == 95:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    raise SystemExit("unknown method %d" % method)


def main():
    spec = json.load(sys.stdin)
    out = bytearray()
    central = bytearray()
    for e in spec["entries"]:
        if "data_file" in e:
            with open(e["data_file"], "rb") as f:
                data = f.read()
        else:
            data = bytes.fromhex(e.get("data_hex", ""))
        name = e["name"].encode("utf-8")
        method = e.get("method", 8)
        packed = compress(method, data)
        crc = zlib.crc32(data) & 0xFFFFFFFF
        if e.get("bad_crc"):
            crc ^= 0x5A5A5A5A
        flags = 0x800
        if e.get("encrypted"):
            flags |= 1
            packed = bytes(12) + packed
        version = 63 if method in (14, 93, 95) else 46 if method == 12 else 21 if method == 9 else 20
        mode = (0o120777 if e.get("link") else 0o100644) << 16
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21, crc,
                           len(packed), len(data), len(name), 0) + name + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, flags,
                               method, 0, 0x21, crc, len(packed), len(data), len(name), 0, 0, 0, 0,
                               mode, offset) + name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(spec["entries"]), len(spec["entries"]),
                       len(central), start, 0)
    with open(spec["out"], "wb") as f:
        f.write(out)


main()
