#!/usr/bin/env python3
"""Reads a scanner ini file with Python's own ini reader, strictly (a repeated
key or section is an error), and prints its "[Scanner]" entries as
key=value lines, in file order."""
import configparser
import sys

parser = configparser.RawConfigParser(strict=True, interpolation=None)
parser.optionxform = str  # keep the keys' case
try:
    with open(sys.argv[1], encoding="utf-8", newline=None) as f:
        parser.read_file(f)
except configparser.Error as e:
    print(type(e).__name__, file=sys.stderr)
    sys.exit(1)
if parser.sections() != ["Scanner"]:
    print("sections:", parser.sections(), file=sys.stderr)
    sys.exit(1)
for key, value in parser.items("Scanner"):
    print(f"{key}={value}")
