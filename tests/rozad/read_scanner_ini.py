#!/usr/bin/env python3
"""Reads scanner ini files with Python's own ini reader, strictly (a repeated
key or section is an error), and prints for each file its "[Scanner]" entries
as key=value lines, in file order, then a line "--". A file the reader refuses
gives the error's name in place of its entries."""
import configparser
import sys

for name in sys.argv[1:]:
    parser = configparser.RawConfigParser(strict=True, interpolation=None)
    parser.optionxform = str  # keep the keys' case
    try:
        with open(name, encoding="utf-8", newline=None) as f:
            parser.read_file(f)
        if parser.sections() != ["Scanner"]:
            print("sections:", parser.sections())
        else:
            for key, value in parser.items("Scanner"):
                print(f"{key}={value}")
    except configparser.Error as e:
        print(type(e).__name__)
    print("--")
