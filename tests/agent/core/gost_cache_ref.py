#!/usr/bin/env python3
"""Independent reader of encrypted cache entries, for the tests.

GOST 28147-89 (byte-wise CFB from a zero synchro) keyed with the
GOST R 34.11-94 digest of the key text, over the MD5 hex digest of the payload
followed by the payload. The cipher and the hash come from the Python
reference in testbed/gost_ref.py, which shares no code with the agent.

  gost_cache_ref.py selftest
  gost_cache_ref.py decrypt KEYTEXT FILE   -> payload as hex on stdout, or
                                              "digest mismatch" and status 1
  gost_cache_ref.py encrypt KEYTEXT PAYLOADHEX FILE
  gost_cache_ref.py journal KEYTEXT FILE   -> the body of every whole record
                                              of an entry's journal as hex,
                                              one a line, the header first
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testbed"))
import gost_ref  # noqa: E402

SBOX = gost_ref.CRYPTOPRO_SBOX


def cfb(key_text, data, decrypt):
    key = gost_ref.words(bytes.fromhex(gost_ref.gost_hash(SBOX, key_text)))
    register = bytearray(8)  # zero synchro
    gamma = b""
    out = bytearray()
    for i, byte in enumerate(data):
        j = i % 8
        if j == 0:
            block = gost_ref.encrypt(SBOX, key, int.from_bytes(register, "little"))
            gamma = block.to_bytes(8, "little")
        c = byte if decrypt else byte ^ gamma[j]
        out.append(byte ^ gamma[j])
        register[j] = c if decrypt else out[-1]
    return bytes(out)


def selftest():
    vectors = [
        (b"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"),
        (b"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"),
        (b"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"),
    ]
    ok = True
    for text, want in vectors:
        got = gost_ref.gost_hash(SBOX, text)
        if got != want:
            print("hash mismatch for %r: %s" % (text, got))
            ok = False
    return ok


def main(argv):
    if argv[1] == "selftest":
        return 0 if selftest() else 1
    key_text = argv[2].encode("latin-1")
    if argv[1] == "decrypt":
        with open(argv[3], "rb") as f:
            plain = cfb(key_text, f.read(), True)
        digest, payload = plain[:32], plain[32:]
        if len(plain) < 32 or hashlib.md5(payload).hexdigest().encode() != digest:
            print("digest mismatch")
            return 1
        print(payload.hex())
        return 0
    if argv[1] == "journal":
        # One stream; records of 8 hex digits of length, the MD5 hex digest
        # of length and body, and the body. Reading stops at the first
        # record that is not whole or fails its digest.
        with open(argv[3], "rb") as f:
            plain = cfb(key_text, f.read(), True)
        at = 0
        while len(plain) - at >= 40:
            length_text = plain[at:at + 8]
            if any(c not in b"0123456789abcdef" for c in length_text):
                break
            length = int(length_text, 16)
            body = plain[at + 40:at + 40 + length]
            if len(body) != length or hashlib.md5(length_text + body).hexdigest().encode() != plain[at + 8:at + 40]:
                break
            print(body.hex())
            at += 40 + length
        return 0
    if argv[1] == "encrypt":
        payload = bytes.fromhex(argv[3])
        data = hashlib.md5(payload).hexdigest().encode() + payload
        with open(argv[4], "wb") as f:
            f.write(cfb(key_text, data, False))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
