"""The KS protocol's pieces as the double writes and reads them: parameter
quoting, command frames, the agent's commands as received, the zlib and GOST
cipher filters, and the server's signing key."""
import os
import secrets
import sys
import uuid
import zlib

import gost_ref

SBOX = gost_ref.CRYPTOPRO_SBOX
CURVE = gost_ref.CRYPTOPRO_A
M32 = 0xFFFFFFFF
# 10-nanosecond ticks from 0001-01-01 to 1970-01-01.
EPOCH_TICKS = 62135596800 * 10 ** 8
PLATFORM_HEADER = "; Vexil (R) Public key file\n; Do not edit!\n"


def log(fmt, *args):
    sys.stderr.write("ks_server: " + (fmt % args if args else fmt) + "\n")
    sys.stderr.flush()


# ---- parameter quoting -------------------------------------------------------

def quote(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    if not data:
        return "%Z"
    out, i = [], 0
    while i < len(data):
        b = data[i]
        nxt = data[i + 1] if i + 1 < len(data) else None
        if b == 0x0D and nxt == 0x0A:
            out.append("%L")
            i += 2
            continue
        if b == 0x2C and nxt == 0x20:
            out.append("%M")
            i += 2
            continue
        if b == 0x09:
            out.append("%T")
        elif b == 0x0A:
            out.append("%N")
        elif b == 0x0D:
            out.append("%R")
        elif b == 0x20:
            out.append("%S")
        elif b == 0x25:
            out.append("%P")
        elif b < 0x21 or b > 0x7E:
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
        i += 1
    return "".join(out)


class QuoteError(Exception):
    pass


def dequote(token):
    """bytes -> bytes"""
    if token == b"%Z":
        return b""
    out, i = bytearray(), 0
    singles = {ord("L"): b"\r\n", ord("M"): b", ", ord("T"): b"\t", ord("N"): b"\n",
               ord("R"): b"\r", ord("S"): b" ", ord("P"): b"%"}
    while i < len(token):
        b = token[i]
        if b != 0x25:
            out.append(b)
            i += 1
            continue
        if i + 1 >= len(token):
            raise QuoteError("%% at the end of %r" % token)
        c = token[i + 1]
        if c in singles:
            out += singles[c]
            i += 2
            continue
        hexpart = token[i + 1:i + 3]
        if len(hexpart) != 2 or not all(chr(x) in "0123456789abcdefABCDEF" for x in hexpart):
            raise QuoteError("bad escape in %r" % token)
        out.append(int(hexpart, 16))
        i += 3
    return bytes(out)


def frame(number, word, params=(), body=None, raw_params=None):
    """One numbered command as bytes."""
    head = "%d %s" % (number, word)
    if body is not None:
        head += " N" if len(body) == 0 else " T%d" % len(body)
    if raw_params is not None:
        if raw_params:
            head += " " + raw_params
    else:
        for p in params:
            head += " " + quote(p)
    data = head.encode("latin-1") + b"\r\n"
    if body:
        data += body + b"\r\n"
    return data


# ---- the agent's commands as received ----------------------------------------

class ParseError(Exception):
    pass


class CommandReader:
    """Numbered commands from the decoded byte stream of one connection."""

    MAX_HEADER = 0x400000

    def __init__(self):
        self.buf = bytearray()
        self.expected = 0
        self.pending = None  # (number, header, size) waiting for its body

    def idle(self):
        return not self.buf and self.pending is None

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            if self.pending is not None:
                number, header, size = self.pending
                if len(self.buf) < size + 2:
                    break
                body = bytes(self.buf[:size])
                if self.buf[size:size + 2] != b"\r\n":
                    raise ParseError("body of %r not followed by CR LF" % header)
                del self.buf[:size + 2]
                self.pending = None
                out.append(self._command(number, header, size, body))
                continue
            end = self.buf.find(b"\r")
            if end < 0 or end + 1 >= len(self.buf):
                if len(self.buf) > self.MAX_HEADER:
                    raise ParseError("header too long")
                break
            if self.buf[end + 1] != 0x0A:
                raise ParseError("CR not followed by LF")
            line = bytes(self.buf[:end])
            del self.buf[:end + 2]
            blank = line.find(b" ")
            if blank < 0:
                raise ParseError("no sequence number in %r" % line)
            number_text, header = line[:blank], line[blank + 1:]
            if not number_text.isdigit():
                raise ParseError("bad sequence number %r" % number_text)
            number = int(number_text)
            header = header.strip(b" \t\n\v\f\r")
            tokens = header.split(b" ")
            size = None
            if len(tokens) > 1 and tokens[1] == b"N":
                size = 0
            elif len(tokens) > 1 and tokens[1][:1] == b"T":
                if not tokens[1][1:].isdigit():
                    raise ParseError("bad size field %r" % tokens[1])
                size = int(tokens[1][1:])
            if size:
                self.pending = (number, header, size)
                continue
            out.append(self._command(number, header, size, b""))
        return out

    def _command(self, number, header, size, body):
        tokens = header.split(b" ")
        word = tokens[0].decode("latin-1")
        rest = tokens[2:] if size is not None else tokens[1:]
        errors = []
        if number != self.expected:
            errors.append("sequence number %d, expected %d" % (number, self.expected))
        self.expected = number + 1
        params = []
        for t in rest:
            try:
                params.append(dequote(t).decode("latin-1"))
            except QuoteError as e:
                errors.append(str(e))
                params.append(t.decode("latin-1"))
        return {"n": number, "word": word, "params": params,
                "text": "%d %s" % (number, header.decode("latin-1")),
                "size": size, "body": body.hex(), "errors": errors}


# ---- filters -----------------------------------------------------------------

class Deflate:
    name = "zlib"

    def __init__(self):
        self.z = zlib.compressobj(-1, zlib.DEFLATED, 15, 8, 0)

    def __call__(self, data):
        return self.z.compress(data) + self.z.flush(zlib.Z_SYNC_FLUSH)


class Inflate:
    name = "zlib"

    def __init__(self):
        self.z = zlib.decompressobj()
        self.head = b""
        self.tail = b""

    def __call__(self, data):
        if len(self.head) < 2:
            self.head = (self.head + data)[:2]
        self.tail = (self.tail + data)[-4:]
        return self.z.decompress(data)


class Encrypt:
    name = "gost"

    def __init__(self, password, synchro):
        self.c = gost_ref.cfb_t(SBOX, gost_ref.key_from_text(SBOX, password), synchro)

    def __call__(self, data):
        return self.c.encrypt(data)


class Decrypt(Encrypt):
    def __call__(self, data):
        return self.c.decrypt(data)


# ---- the server's key --------------------------------------------------------

class ServerKey:
    def __init__(self, directory):
        q = CURVE[3]
        self.d = secrets.randbelow(q - 1) + 1
        self.Q = gost_ref.public_key(CURVE, self.d)
        self.id = str(uuid.uuid4())
        self.path = os.path.join(directory, "ks_public.key")
        text = PLATFORM_HEADER + self.id + "\n" + words_hex(self.Q[0]) + "\n" + words_hex(self.Q[1]) \
            + "\n; ***EOF***\n"
        with open(self.path, "w") as f:
            f.write(text)

    def signature_words(self, good):
        value = secrets.randbits(256)
        while True:
            rs = gost_ref.sign(CURVE, self.d, value, secrets.randbits(256))
            if rs:
                break
        r, s = rs
        if not good:
            value ^= 1 << 7
        return [("%08x" % ((v >> (32 * i)) & M32)) for v in (value, r, s) for i in range(8)]


def words_hex(v):
    return "".join("%08x" % ((v >> (32 * i)) & M32) for i in range(8))
