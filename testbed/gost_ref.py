#!/usr/bin/env python3
"""Independent reference for the GOST code's published constants.

Run by test_gost_hash (and by hand: python3 testbed/gost_ref.py). It recomputes, from the standard
texts' definitions and not from the C++ code, the hash vectors (with both the
agent's checksum carry rule and plain 256-bit addition), checks the curve
domain parameters and recomputes the RFC 5832 signature example. The values
it prints are the ones the C++ tests expect; it exits non-zero when one does not hold.

It is also the one Python implementation of the cipher stream, the key
derivation and the signatures that the Python peers (the KS server double)
import: key_from_text, cfb_t, sign, verify, public_key.
"""

TEST_SBOX = [
    [4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3],
    [14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9],
    [5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11],
    [7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3],
    [6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2],
    [4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14],
    [13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12],
    [1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12],
]
CRYPTOPRO_SBOX = [
    [10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15],
    [5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8],
    [7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13],
    [4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3],
    [7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5],
    [7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3],
    [13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11],
    [1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12],
]
M32 = 0xFFFFFFFF


def f(sbox, x):
    y = 0
    for i in range(8):
        y |= sbox[i][(x >> (4 * i)) & 15] << (4 * i)
    return ((y << 11) | (y >> 21)) & M32


def encrypt(sbox, key, block):  # key: 8 words, block: 64-bit int, low word N1
    n1, n2 = block & M32, block >> 32
    order = list(range(8)) * 3 + list(range(7, -1, -1))
    for j, idx in enumerate(order):
        if j % 2 == 0:
            n2 ^= f(sbox, (n1 + key[idx]) & M32)
        else:
            n1 ^= f(sbox, (n2 + key[idx]) & M32)
    return n2 | (n1 << 32)


def decrypt(sbox, key, block):
    n1, n2 = block & M32, block >> 32
    order = list(range(8)) + list(range(7, -1, -1)) * 3
    for j, idx in enumerate(order):
        if j % 2 == 0:
            n2 ^= f(sbox, (n1 + key[idx]) & M32)
        else:
            n1 ^= f(sbox, (n2 + key[idx]) & M32)
    return n2 | (n1 << 32)


def to_bytes(x):
    return x.to_bytes(32, "little")


def words(b):
    return [int.from_bytes(b[4 * i:4 * i + 4], "little") for i in range(8)]


def A(y):
    q = [(y >> (64 * i)) & ((1 << 64) - 1) for i in range(4)]
    r = [q[1], q[2], q[3], q[0] ^ q[1]]
    return sum(v << (64 * i) for i, v in enumerate(r))


def P(y):
    b = to_bytes(y)
    out = bytearray(32)
    for i in range(4):
        for k in range(8):
            out[i + 4 * k] = b[8 * i + k]
    return int.from_bytes(out, "little")


def psi(y):
    p = [(y >> (16 * i)) & 0xFFFF for i in range(16)]
    top = p[0] ^ p[1] ^ p[2] ^ p[3] ^ p[12] ^ p[15]
    return (y >> 16) | (top << 240)


C3 = 0xff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00


def step(sbox, h, m):
    u, v = h, m
    keys = []
    for j in range(4):
        if j:
            u = A(u) ^ (C3 if j == 2 else 0)
            v = A(A(v))
        keys.append(words(to_bytes(P(u ^ v))))
    s = 0
    for j in range(4):
        hq = (h >> (64 * j)) & ((1 << 64) - 1)
        s |= encrypt(sbox, keys[j], hq) << (64 * j)
    for _ in range(12):
        s = psi(s)
    x = psi(m ^ s) ^ h
    for _ in range(61):
        x = psi(x)
    return x


def add_checksum(sm, m, agent_rule):
    if not agent_rule:
        return (sm + m) % (1 << 256)
    sw, mw, c, out = words(to_bytes(sm)), words(to_bytes(m)), 0, []
    for i in range(8):
        n = (sw[i] + mw[i] + c) & M32
        c = 1 if n < mw[i] else 0
        out.append(n)
    return sum(v << (32 * i) for i, v in enumerate(out))


def gost_hash(sbox, data, agent_rule=True):
    h = sm = 0
    length = len(data) * 8
    blocks = [data[i:i + 32] for i in range(0, len(data), 32)]
    for blk in blocks:
        m = int.from_bytes(blk.ljust(32, b"\0"), "little")
        sm = add_checksum(sm, m, agent_rule)
        h = step(sbox, h, m)
    h = step(sbox, h, length)
    h = step(sbox, h, sm)
    return to_bytes(h).hex()


# Curves: (p, a, b, q, x, y)
TEST_CURVE = (
    0x8000000000000000000000000000000000000000000000000000000000000431, 7,
    0x5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E,
    0x8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3, 2,
    0x08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8)
CRYPTOPRO_A = (
    0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97,
    0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94, 166,
    0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893, 1,
    0x8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14)


def ec_add(c, P1, P2):
    p, a = c[0], c[1]
    if P1 is None:
        return P2
    if P2 is None:
        return P1
    if P1[0] == P2[0] and (P1[1] + P2[1]) % p == 0:
        return None
    if P1 == P2:
        lam = (3 * P1[0] * P1[0] + a) * pow(2 * P1[1], -1, p) % p
    else:
        lam = (P2[1] - P1[1]) * pow(P2[0] - P1[0], -1, p) % p
    x = (lam * lam - P1[0] - P2[0]) % p
    return (x, (lam * (P1[0] - x) - P1[1]) % p)


def ec_mul(c, k, pt):
    r = None
    while k:
        if k & 1:
            r = ec_add(c, r, pt)
        pt = ec_add(c, pt, pt)
        k >>= 1
    return r


def check_curve(name, c):
    p, a, b, q, x, y = c
    assert (y * y - x * x * x - a * x - b) % p == 0, name + ": base point not on curve"
    assert ec_mul(c, q, (x, y)) is None, name + ": q*P is not infinity"
    print(name, "ok: P on curve, q*P = O")


def key_from_text(sbox, text):
    """The cipher key of a text: the eight words of its digest."""
    return words(bytes.fromhex(gost_hash(sbox, text)))


class cfb_t:
    """Byte-wise cipher feedback that continues across calls: the first gamma
    block is E(synchro), each later one E(previous ciphertext block)."""

    def __init__(self, sbox, key, synchro=0):
        self.sbox, self.key = sbox, key
        self.register = bytearray(synchro.to_bytes(8, "little"))
        self.gamma = b""
        self.pos = 0

    def _run(self, data, decrypt):
        out = bytearray(len(data))
        reg, pos, gamma = self.register, self.pos, self.gamma
        for i, byte in enumerate(data):
            if pos == 0:
                gamma = encrypt(self.sbox, self.key, int.from_bytes(reg, "little")).to_bytes(8, "little")
            c = byte ^ gamma[pos]
            out[i] = c
            reg[pos] = byte if decrypt else c
            pos = (pos + 1) & 7
        self.pos, self.gamma = pos, gamma
        return bytes(out)

    def encrypt(self, data):
        return self._run(data, False)

    def decrypt(self, data):
        return self._run(data, True)


def public_key(c, d):
    """Q = dP on curve c."""
    return ec_mul(c, d % c[3], (c[4], c[5]))


def sign(c, d, e, k):
    """(r, s) of the digest value e with the private key d and nonce k, or None
    when k gives no signature (the caller draws another)."""
    p, a, b, q, x, y = c
    k %= q
    if k == 0:
        return None
    C = ec_mul(c, k, (x, y))
    r = C[0] % q
    e %= q
    if e == 0:
        e = 1
    s = (r * d + k * e) % q
    if r == 0 or s == 0:
        return None
    return r, s


def verify(c, Q, e, r, s):
    p, a, b, q, x, y = c
    r, s, e = r % q, s % q, e % q
    if r == 0 or s == 0:
        return False
    if e == 0:
        e = 1
    v = pow(e, -1, q)
    C = ec_add(c, ec_mul(c, s * v % q, (x, y)), ec_mul(c, (q - r) * v % q, Q))
    return C is not None and C[0] % q == r


PUBLISHED = [  # text, test set, CryptoPro set (full 256-bit checksum addition)
    (b"", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d",
     "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"),
    (b"abc", "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d",
     "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"),
    (b"This is message, length=32 bytes",
     "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa",
     "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"),
    (b"Suppose the original message has length = 50 bytes",
     "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208",
     "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"),
    (b"U" * 128, "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4",
     "1c4ac7614691bbf427fa2316216be8f10d92edfd37cd1027514c1008f649c4e8"),
]

# The agent's checksum rule departs from full addition on 128 'U'.
AGENT_RULE = [
    (b"U" * 128, "d59382947f565596544790ef53471620d8305b8722e6c6d6e71c128efe6bd82a",
     "db59c8eab243ab34da5da6abba9cb0ff2225202f9408d60c0b5dea786da8f76d"),
]


def main():
    for text, test_hex, cp_hex in PUBLISHED:
        assert gost_hash(TEST_SBOX, text, False) == test_hex, text
        assert gost_hash(CRYPTOPRO_SBOX, text, False) == cp_hex, text
    for text, test_hex, cp_hex in AGENT_RULE:
        assert gost_hash(TEST_SBOX, text, True) == test_hex, text
        assert gost_hash(CRYPTOPRO_SBOX, text, True) == cp_hex, text
    print("hash: published digests and the agent-rule digests recomputed")
    msgs = [b"", b"a", b"abc", b"message digest",
            b"This is message, length=32 bytes",
            b"Suppose the original message has length = 50 bytes",
            b"U" * 128, b"The quick brown fox jumps over the lazy dog"]
    for name, sb in (("test", TEST_SBOX), ("cryptopro", CRYPTOPRO_SBOX)):
        for m in msgs:
            print(name, repr(m[:20]), len(m), gost_hash(sb, m))
    # Block 1 leaves checksum word 1 at 0xffffffff; block 2 carries into it.
    crafted = ((1).to_bytes(4, "little") + (M32).to_bytes(4, "little") + bytes(24) +
               (M32).to_bytes(4, "little") + (5).to_bytes(4, "little") + bytes(24))
    assert gost_hash(CRYPTOPRO_SBOX, crafted, True) == \
        "5ab57c54b015f35ac97dc6c78b465304b97ebe9481e8f4a8cbb0a4fcf860abb5"
    print("crafted agent rule", gost_hash(CRYPTOPRO_SBOX, crafted, True))
    print("crafted full add  ", gost_hash(CRYPTOPRO_SBOX, crafted, False))

    check_curve("rfc5832-test", TEST_CURVE)
    check_curve("cryptopro-A", CRYPTOPRO_A)
    c = TEST_CURVE
    p, a, b, q, x, y = c
    d = 0x7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28
    e = 0x2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5
    k = 0x77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3
    Q = ec_mul(c, d, (x, y))
    assert Q == (0x7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B,
                 0x26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA)
    r, s = sign(c, d, e, k)
    assert verify(c, Q, e, r, s) and not verify(c, Q, e + 1, r, s)
    assert r == 0x41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493
    assert s == 0x01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40
    print("rfc5832 example ok: Q = dP, r and s recomputed")
    # The cipher stream continues across calls of any size and inverts itself.
    sb = CRYPTOPRO_SBOX
    key = key_from_text(sb, b"pass word")
    whole = cfb_t(sb, key, 0x0123456789abcdef).encrypt(bytes(range(1, 17)))
    pieces = cfb_t(sb, key, 0x0123456789abcdef)
    assert pieces.encrypt(bytes(range(1, 6))) + pieces.encrypt(bytes(range(6, 17))) == whole
    assert cfb_t(sb, key, 0x0123456789abcdef).decrypt(whole) == bytes(range(1, 17))
    gamma = encrypt(sb, key, 0x0123456789abcdef).to_bytes(8, "little")
    assert whole[0] == 1 ^ gamma[0]
    assert decrypt(sb, key, encrypt(sb, key, 0x0123456789abcdef)) == 0x0123456789abcdef
    print("cfb ok")


if __name__ == "__main__":
    main()
