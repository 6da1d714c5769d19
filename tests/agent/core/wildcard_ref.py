#!/usr/bin/env python3
"""Independent reference for whole-name shell wildcards without regard to case.

Reads lines "pattern<TAB>name" on standard input and prints, per line, 1 when
the name matches the pattern and 0 otherwise. Only for patterns made of "*",
"?" and letters: fnmatch reads "[" as a character class, the agent does not.
"""
import fnmatch
import sys

for line in sys.stdin.read().splitlines():
    pattern, name = line.split("\t")
    print(1 if fnmatch.fnmatchcase(name.lower(), pattern.lower()) else 0)
