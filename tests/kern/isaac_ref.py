#!/usr/bin/env python3
"""Independent ISAAC (Bob Jenkins' reference rand.c) for checking the C++ one.

Prints the result words, one hex word per line, of the given number of rounds
after seeding with all-zero seed words (as the reference randtest does):
round 1 is the one run by the initialisation, rounds 2 and 3 are the
published randvect output.
"""
import sys

M = 0xFFFFFFFF


def mix(s):
    a, b, c, d, e, f, g, h = s
    a ^= (b << 11) & M; d = (d + a) & M; b = (b + c) & M
    b ^= c >> 2;        e = (e + b) & M; c = (c + d) & M
    c ^= (d << 8) & M;  f = (f + c) & M; d = (d + e) & M
    d ^= e >> 16;       g = (g + d) & M; e = (e + f) & M
    e ^= (f << 10) & M; h = (h + e) & M; f = (f + g) & M
    f ^= g >> 4;        a = (a + f) & M; g = (g + h) & M
    g ^= (h << 8) & M;  b = (b + g) & M; h = (h + a) & M
    h ^= a >> 9;        c = (c + h) & M; a = (a + b) & M
    return [a, b, c, d, e, f, g, h]


class Isaac:
    def __init__(self, seed):
        self.rsl = list(seed)
        self.mem = [0] * 256
        self.a = self.b = self.c = 0
        s = [0x9E3779B9] * 8
        for _ in range(4):
            s = mix(s)
        for src in ("rsl", "mem"):
            data = getattr(self, src)
            for i in range(0, 256, 8):
                s = [(s[k] + data[i + k]) & M for k in range(8)]
                s = mix(s)
                self.mem[i:i + 8] = s
        self.round()

    def round(self):
        mm = self.mem
        self.c = (self.c + 1) & M
        a, b = self.a, (self.b + self.c) & M
        for i in range(256):
            x = mm[i]
            step = i % 4
            if step == 0:
                a ^= (a << 13) & M
            elif step == 1:
                a ^= a >> 6
            elif step == 2:
                a ^= (a << 2) & M
            else:
                a ^= a >> 16
            a = (a + mm[(i + 128) % 256]) & M
            y = (mm[(x >> 2) % 256] + a + b) & M
            mm[i] = y
            b = (mm[(y >> 10) % 256] + x) & M
            self.rsl[i] = b
        self.a, self.b = a, b


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    g = Isaac([0] * 256)
    for r in range(rounds):
        if r:
            g.round()
        for w in g.rsl:
            print("%08x" % w)


if __name__ == "__main__":
    main()
