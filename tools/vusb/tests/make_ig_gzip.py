#!/usr/bin/env python3
"""Cuts a file into chunks and writes each as one gzip member with the "IG" extra field
(its subfield holds the member's total size), the layout the flash server sends.
usage: make_ig_gzip.py INPUT OUTPUT_PREFIX CHUNK_BYTES  -> OUTPUT_PREFIX.0, .1, ..."""
import struct
import sys
import zlib


def member(data: bytes) -> bytes:
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15, 9)
    deflated = compressor.compress(data) + compressor.flush()
    size = 20 + len(deflated) + 8
    header = b"\x1f\x8b\x08\x04" + struct.pack("<I", 0) + b"\x02\xff" + struct.pack("<H", 8)
    header += b"IG" + struct.pack("<HI", 4, size)
    return header + deflated + struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data) & 0xFFFFFFFF)


def main() -> None:
    source, prefix, chunk = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(source, "rb") as f:
        data = f.read()
    for index, start in enumerate(range(0, max(len(data), 1), chunk)):
        with open(f"{prefix}.{index}", "wb") as out:
            out.write(member(data[start:start + chunk]))


main()
