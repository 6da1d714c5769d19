#!/usr/bin/env python3
"""Independent reader of encrypted cache entries, for the tests.

GOST 28147-89 (byte-wise CFB from a zero synchro) keyed with the
GOST R 34.11-94 digest of the key text, over the MD5 hex digest of the payload
followed by the payload. Written from the published algorithms with plain
integers, so that it shares no code with the agent.

  gost_cache_ref.py selftest
  gost_cache_ref.py decrypt KEYTEXT FILE   -> payload as hex on stdout, or
                                              "digest mismatch" and status 1
  gost_cache_ref.py encrypt KEYTEXT PAYLOADHEX FILE
"""
import hashlib
import sys

M32 = 0xFFFFFFFF
M256 = (1 << 256) - 1

# Row i substitutes bits 4i..4i+3 of the round value.
SBOX_TEST = (  # id-GostR3411-94-TestParamSet
    (4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3),
    (14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9),
    (5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11),
    (7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3),
    (6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2),
    (4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14),
    (13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12),
    (1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12),
)
SBOX_CRYPTOPRO = (  # id-GostR3411-94-CryptoProParamSet
    (10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15),
    (5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8),
    (7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13),
    (4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3),
    (7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5),
    (7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3),
    (13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11),
    (1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12),
)


def round_f(x, sbox):
    y = 0
    for i in range(8):
        y |= sbox[i][(x >> (4 * i)) & 15] << (4 * i)
    return ((y << 11) | (y >> 21)) & M32


def encrypt64(key_words, block, sbox):
    """One block as a 64-bit integer (low half N1); key as 8 words."""
    n1, n2 = block & M32, block >> 32
    order = list(range(8)) * 3 + list(range(7, -1, -1))
    for i, k in enumerate(order):
        t = round_f((n1 + key_words[k]) & M32, sbox)
        if i < 31:
            n1, n2 = n2 ^ t, n1
        else:
            n2 ^= t
    return n1 | (n2 << 32)


def words_of(x256):
    return [(x256 >> (32 * i)) & M32 for i in range(8)]


def chunks64(x):
    return [(x >> (64 * i)) & ((1 << 64) - 1) for i in range(4)]


def trans_a(x):
    y1, y2, y3, y4 = chunks64(x)
    return ((y1 ^ y2) << 192) | (y4 << 128) | (y3 << 64) | y2


def trans_p(x):
    src = x.to_bytes(32, "little")
    out = bytearray(32)
    for i in range(4):
        for k in range(1, 9):
            out[i + 4 * (k - 1)] = src[8 * i + k - 1]
    return int.from_bytes(out, "little")


def psi(x):
    y = [(x >> (16 * i)) & 0xFFFF for i in range(16)]
    top = y[0] ^ y[1] ^ y[2] ^ y[3] ^ y[12] ^ y[15]
    return (x >> 16) | (top << 240)


C3 = 0xFF00FFFF000000FFFF0000FF00FFFF0000FF00FF00FF00FFFF00FF00FF00FF00


def step(h, m, sbox):
    u, v = h, m
    keys = [trans_p(u ^ v)]
    for c in (0, C3, 0):
        u = trans_a(u) ^ c
        v = trans_a(trans_a(v))
        keys.append(trans_p(u ^ v))
    s = 0
    for i, hi in enumerate(chunks64(h)):
        s |= encrypt64(words_of(keys[i]), hi, sbox) << (64 * i)
    x = s
    for _ in range(12):
        x = psi(x)
    x = psi(m ^ x)
    x = h ^ x
    for _ in range(61):
        x = psi(x)
    return x


def gost_hash(data, sbox):
    h = 0
    total = 0
    length = 0
    pos = 0
    while len(data) - pos >= 32:
        m = int.from_bytes(data[pos:pos + 32], "little")
        total = (total + m) & M256
        h = step(h, m, sbox)
        length += 256
        pos += 32
    if pos < len(data):
        m = int.from_bytes(data[pos:] + bytes(32 - (len(data) - pos)), "little")
        total = (total + m) & M256
        h = step(h, m, sbox)
        length += 8 * (len(data) - pos)
    h = step(h, length, sbox)
    h = step(h, total, sbox)
    return h.to_bytes(32, "little")


def cfb(key_text, data, decrypt, sbox=SBOX_CRYPTOPRO):
    key = words_of(int.from_bytes(gost_hash(key_text, sbox), "little"))
    register = bytearray(8)  # zero synchro
    gamma = b""
    out = bytearray()
    for i, byte in enumerate(data):
        j = i % 8
        if j == 0:
            gamma = encrypt64(key, int.from_bytes(register, "little"), sbox).to_bytes(8, "little")
        c = byte if decrypt else byte ^ gamma[j]
        out.append(byte ^ gamma[j])
        register[j] = c if decrypt else out[-1]
    return bytes(out)


def selftest():
    vectors = [
        (SBOX_TEST, b"", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"),
        (SBOX_TEST, b"a", "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd"),
        (SBOX_CRYPTOPRO, b"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"),
        (SBOX_CRYPTOPRO, b"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"),
        (SBOX_CRYPTOPRO, b"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"),
    ]
    ok = True
    for sbox, text, want in vectors:
        got = gost_hash(text, sbox).hex()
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
    if argv[1] == "encrypt":
        payload = bytes.fromhex(argv[3])
        data = hashlib.md5(payload).hexdigest().encode() + payload
        with open(argv[4], "wb") as f:
            f.write(cfb(key_text, data, False))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
