#!/usr/bin/env python3
"""Writes virus-base header fixtures into a directory and prints
"<file> <md5>" for each, computed independently with hashlib."""
import hashlib
import os
import struct
import sys


def header(version, records=0, subtype=0, date_word=0, hour=0, minute=0,
           extra=0, type_word=0, unix_time=0, tail=100):
    h = bytearray(4 + tail)
    h[0:4] = b"IVXL"
    h[44:48] = b"qorv"
    h[56] = subtype
    struct.pack_into("<IHH", h, 64, records, version, date_word)
    h[84] = hour
    h[85] = minute
    struct.pack_into("<HHI", h, 88, extra, type_word, unix_time)
    return bytes(h)


def new(unix_time, type_word, **kw):
    return header(433, unix_time=unix_time, type_word=type_word, **kw)


FILES = {
    # Magic at offset 10; the MD5 covers the ten leading bytes too.
    "old.vdb": b"0123456789" + header(432, records=1234, subtype=7,
                                      date_word=0x1D2C, hour=13, minute=45),
    "bit15.vdb": header(432, date_word=0x9D2C, hour=13, minute=45),
    "new.vdb": new(1347451245, 0x8002, records=99, subtype=3, extra=0x1234),
    "short99.vdb": header(433)[:4 + 99],
    "exact100.vdb": header(433, unix_time=1347451245, type_word=2),
    # First magic without its second marker, a good header after it.
    "noqorv.vdb": b"IVXL" + bytes(60) + header(433, unix_time=1347451245),
    "nomagic.vdb": b"just some bytes" * 20,
    # The ordering set: 2012-09-12 12:00 plus seconds, types and names.
    "t30.vdb": new(1347451200 + 30, 0),
    "t10.vdb": new(1347451200 + 10, 0),
    "VXLEBASE.VDB": new(1347451200 + 10, 0),
    "vxltoday.vdb": new(1347451200 + 10, 0),
    "other.vdb": new(1347451200 + 10, 0),
    "type2.vdb": new(1347451200 + 10, 2),
}

if __name__ == "__main__":
    out = sys.argv[1]
    for name, data in FILES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(name, hashlib.md5(data).hexdigest())
