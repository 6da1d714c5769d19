#!/usr/bin/env python3
"""Fails when an #include of the tree crosses between folders in a direction
the layer table beside this script does not allow, when a file of code lies
in no folder of the table, or when the allowed directions themselves form a
cycle.

An include is judged by the file it opens, found as the compiler finds it:
"x" beside the including file first, then from the project root; <x> from
the project root (the root is an include path of every target, so an angle
bracket does not make a project header a system one). However it is spelled
("kern/../agent/x.h", a symbolic link), the file it reaches decides.

usage: check_includes.py [SOURCE_ROOT] [LAYER_TABLE]
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(HERE))
TABLE = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "layers.txt")
REAL_ROOT = os.path.realpath(ROOT)

# Every name a C or C++ compiler takes for a source or a header. A file of
# another name that an include reaches is read as well.
SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".tcc", ".tpp", ".txx", ".ipp", ".inl",
            ".inc", ".c", ".cc", ".cpp", ".cxx", ".c++", ".C")
INCLUDE = re.compile(r'^\s*#\s*(?:include|include_next|import)\s*(?:"([^"]+)"|<([^>]+)>)')
# A directive whose file is named by a macro: the check cannot follow it.
DIRECTIVE = re.compile(r'^\s*#\s*(?:include|include_next|import)\b')
# Made by the build from a template (the generated file -> its template): the
# header belongs to its own folder, and the template is read as that header.
GENERATED = {"platform/paths.h": "cmake/paths.h.in"}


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


def tree_name(path):
    """The file's path from the project root ("a/b.h"), or None for a file
    outside the tree."""
    rel = os.path.relpath(os.path.realpath(path), REAL_ROOT)
    if rel == os.pardir or rel.startswith(os.pardir + os.sep):
        return None
    return rel.replace(os.sep, "/")


def code_files():
    """Every file of code in the tree. Hidden folders and build trees (a
    folder holding a CMakeCache.txt) are not part of it."""
    for directory, subdirs, names in os.walk(ROOT):
        subdirs[:] = sorted(d for d in subdirs if not d.startswith(".")
                            and not os.path.exists(os.path.join(directory, d, "CMakeCache.txt")))
        for name in sorted(names):
            if name.endswith(SUFFIXES):
                yield os.path.join(directory, name)


def resolve(directory, target, quoted):
    """The tree file an include opens, as a name from the project root, or
    None for a header from outside the tree (a system header, even one
    written with quotes)."""
    bases = [directory, ROOT] if quoted else [ROOT]
    for base in bases:
        path = os.path.join(base, target)
        # The file system, like the compiler, resolves ".." and links.
        if os.path.isfile(path):
            return tree_name(path)
    name = os.path.normpath(target).replace(os.sep, "/")
    if name in GENERATED:
        return name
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

    templates = {template: header for header, template in GENERATED.items()}
    pending = [tree_name(path) for path in code_files()]
    pending += [t for t in templates if os.path.isfile(os.path.join(ROOT, t))]
    pending = [rel for rel in pending if rel]
    seen = set(pending)
    files = 0
    while pending:
        rel = pending.pop(0)
        as_name = templates.get(rel, rel)
        source = folder_of(as_name, folders, parts)
        if source is None:
            problems.append("%s: in no folder of the table; its folder needs a line in %s" % (rel, TABLE))
            continue
        files += 1
        directory = os.path.dirname(os.path.join(ROOT, as_name))
        with open(os.path.join(ROOT, rel), errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    if DIRECTIVE.match(line):
                        problems.append("%s:%d: an include the check cannot follow: name the file in quotes" %
                                        (rel, number))
                    continue
                quoted = match.group(1) is not None
                written = match.group(1) if quoted else match.group(2)
                spelled = '"%s"' % written if quoted else "<%s>" % written
                target = resolve(directory, written, quoted)
                if target is None:
                    continue
                if target not in seen and target not in GENERATED:
                    # A file of another name that code includes is code.
                    seen.add(target)
                    pending.append(target)
                dest = folder_of(target, folders, parts)
                if dest is None:
                    problems.append("%s:%d: %s may not include %s (%s is in no folder of the table)" %
                                    (rel, number, source, spelled, target))
                    continue
                if dest == source or dest in allowed[source]:
                    continue
                what = dest if target == written else "%s: %s" % (dest, target)
                problems.append("%s:%d: %s may not include %s (%s)" % (rel, number, source, spelled, what))
    for problem in problems:
        print(problem)
    if problems:
        print("%d layering problem(s); the allowed directions are in %s" % (len(problems), TABLE))
        return 1
    print("%d files, every include between folders allowed" % files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
