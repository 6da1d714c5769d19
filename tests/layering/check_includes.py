#!/usr/bin/env python3
"""Fails when an #include "..." of the tree crosses between folders in a
direction the layer table beside this script does not allow, or when the
allowed directions themselves form a cycle.

usage: check_includes.py [SOURCE_ROOT] [LAYER_TABLE]
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(HERE))
TABLE = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "layers.txt")

# The folders whose files are read; their sub-folders belong to them unless
# the table names a sub-folder as a folder of its own.
TOPS = ["platform", "kern", "ipc", "net2", "agent", "rozad", "testbed", "tests", "fuzz", "bench"]
SUFFIXES = (".h", ".hpp", ".ipp", ".inc", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Made by the build from a template: it belongs to platform.
GENERATED = {"platform/paths.h"}


def read_table(path):
    allowed, parts = {}, {}
    with open(path) as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if "=" in line:
                # "net2/detail = net2": the sub-folder is part of that folder.
                part, _, owner = (s.strip() for s in line.partition("="))
                parts[part] = owner
                continue
            name, sep, below = line.partition(":")
            if not sep:
                sys.exit("%s:%d: expected 'folder: folders it may include'" % (path, number))
            allowed[name.strip()] = set(below.split())
    return allowed, parts


def folder_of(rel, folders, parts):
    """The longest entry of the table (a folder, a part of one, or a single
    file) that holds rel."""
    pieces = rel.split("/")
    for n in range(len(pieces), 0, -1):
        name = "/".join(pieces[:n])
        if name in parts:
            return parts[name]
        if name in folders:
            return name
    return None


def find_cycle(allowed):
    state, stack = {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(allowed.get(node, ())):
            if nxt == node:
                continue
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(allowed):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    allowed, parts = read_table(TABLE)
    folders = set(allowed)
    problems = []
    for name, below in sorted(allowed.items()):
        for other in sorted(below - folders):
            problems.append("%s: '%s' may include '%s', which the table does not list" % (TABLE, name, other))
    cycle = find_cycle(allowed)
    if cycle:
        problems.append("%s: the allowed directions form a cycle: %s" % (TABLE, " -> ".join(cycle)))
    files = 0
    for top in TOPS:
        for directory, _, names in os.walk(os.path.join(ROOT, top)):
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                rel = os.path.relpath(path, ROOT)
                source = folder_of(rel, folders, parts)
                if source is None:
                    problems.append("%s: in no folder of the table" % rel)
                    continue
                files += 1
                with open(path, errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        beside = os.path.normpath(os.path.join(directory, target))
                        if os.path.exists(beside):
                            target = os.path.relpath(beside, ROOT)
                        elif not (os.path.exists(os.path.join(ROOT, target)) or target in GENERATED):
                            continue  # a system header written with quotes
                        dest = folder_of(target, folders, parts)
                        if dest is None or dest == source or dest in allowed[source]:
                            continue
                        problems.append('%s:%d: %s may not include "%s" (%s)' %
                                        (rel, number, source, match.group(1), dest))
    for problem in problems:
        print(problem)
    if problems:
        print("%d layering problem(s); the allowed directions are in %s" % (len(problems), TABLE))
        return 1
    print("%d files, every include between folders allowed" % files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
