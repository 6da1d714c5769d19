#!/usr/bin/env python3
"""Reads the statistics server double's request lines (JSON, one a line) on
standard input and writes, for each, the form body as Python reads it:
"<number of fields>\t<id>\t<total>\t<list>\t<scanned>", values decoded as
Latin-1 and written back as Latin-1 bytes."""
import json
import sys
import urllib.parse

out = sys.stdout.buffer
for line in sys.stdin:
    if not line.strip():
        continue
    body = json.loads(line)["body"]
    form = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=True, encoding="latin-1")
    fields = [str(len(form))]
    for key in ("id", "total", "list", "scanned"):
        values = form.get(key, [])
        fields.append(values[0] if len(values) == 1 else "<%d values>" % len(values))
    out.write("\t".join(fields).encode("latin-1") + b"\n")
