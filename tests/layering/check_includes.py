#!/usr/bin/env python3
"""Fails when code of the tree reaches across folders in a direction the
layer table beside this script does not allow: an #include, or a target of
the build that links (or depends on) a library of a folder its folder may
not reach. Also fails when a file of code lies in no folder of the table,
when one target compiles the files of several folders, or when the allowed
directions themselves form a cycle.

An include is judged by the file it opens, found as the compiler finds it:
"x" beside the including file first, then along the include path; <x> along
the include path. Without a build the include path is the project root
(every target has it); with --build it is each target's own, as CMake
reports it (its include directories, and -I, -iquote, -isystem, -idirafter
in its compile options), and a file its options force in (-include, -imacros,
a precompiled header) counts as an include of every source it compiles.
However it is spelled ("kern/../agent/x.h", a symbolic link), the file it
reaches decides; an #include_next searches the include path after the folder
in which the including file was found, as the compiler does. A directive is
read as the preprocessor reads it: comments stripped, continued lines joined,
"%:" for "#", a byte order mark ignored (and, as the compiler reads them,
a backslash with blanks after it continues its line, and a quote the line
does not close starts no comment).

A file the build compiles is judged by the folder of the target that
compiles it as well as by the folder it lies in. A target's folder is that
of the sources CMake lists for it (as listed, not where a symbolic link
leads) and of the CMakeLists.txt that makes it; when these are several (net2
compiles its protocol folder; a test's program compiles the agent's main),
the one that reaches all the others. A target may link or depend on the
targets of its own folder and of the folders its folder reaches through the
table.

With --build, CMake's view of the targets is read from the build's file API
reply (the query is written by tests/layering/CMakeLists.txt at configure
time; when the reply is missing, the build is configured once more to make
it). That build folder is not part of the tree; nor is another build tree
(a folder holding a CMakeCache.txt) that lies in no folder of the table.

usage: check_includes.py [--build BUILD_DIR [--cmake CMAKE]] [SOURCE_ROOT] [LAYER_TABLE]
"""
import argparse
import glob
import json
import os
import re
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Every name a C or C++ compiler takes for a source or a header. A file of
# another name that an include reaches is read as well.
SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".tcc", ".tpp", ".txx", ".ipp", ".inl",
            ".inc", ".c", ".cc", ".cpp", ".cxx", ".c++", ".C")
SOURCES = (".c", ".cc", ".cpp", ".cxx", ".c++", ".C")
INCLUDE = re.compile(r'^\s*(?:#|%:)\s*(include|include_next|import)\s*(?:"([^"]+)"|<([^>]+)>)')
# A directive whose file is named by a macro: the check cannot follow it.
DIRECTIVE = re.compile(r'^\s*(?:#|%:)\s*(?:include|include_next|import)\b')
# Where the compiler found a file, for an #include_next in it: the compiled
# file itself (its #include_next searches as an #include does), the folder
# of the file that included it (the whole include path follows), or the
# place of a folder along the include path (the folders after it follow).
PRIMARY, BESIDE = "primary", "beside"
# Made by the build from a template (the generated file -> its template): the
# header belongs to its own folder, and the template is read as that header.
GENERATED = {"platform/paths.h": "cmake/paths.h.in"}
# The table's unit for the build's own files: a library whose only source
# is the placeholder there belongs to the folder whose CMakeLists.txt makes it.
BUILD_UNIT = "cmake"
# Quoted texts and the start of a comment, for lines that hold a "/*": a raw
# string closed on its line (its delimiter may hold quotes), a quoted text or
# character, a quote the line does not close (the compiler takes the rest of
# the line as one token, with a warning: no comment starts in it), a number
# (whose digit separators start no character), a name (so that a raw
# string's prefix is read with its text), "//", "/*", any other run, one
# character.
TOKEN = re.compile(r'(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"'
                   r'|(?:u8|u|U|L)?"(?:\\.|[^"\\])*"'
                   r"|(?:u8|u|U|L)?'(?:\\.|[^'\\])*'"
                   r"""|(?:u8|u|U|L)?["'].*"""
                   r"|\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*"
                   r'|[A-Za-z_][0-9A-Za-z_]*'
                   r'|//|/\*'
                   r'|[^"\'/<0-9A-Za-z_.]+'
                   r'|.', re.S)
# A line continued on the next: a backslash at its end, blanks after it
# allowed (the compiler joins such lines too, with a warning).
CONTINUED = re.compile(r"\\[ \t\f\v]*$")
# An include's <name> is one token: "//" in it starts no comment.
INCLUDE_START = re.compile(r'^\s*(?:#|%:)\s*(?:include|include_next|import)\s*$')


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


def reach(allowed, folder):
    """The folders a folder reaches through the table, itself included."""
    seen, todo = {folder}, [folder]
    while todo:
        for nxt in allowed.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def strip_comments(line, in_block):
    """The line with each comment replaced by a space, and whether a block
    comment goes on past its end."""
    out, pos = [], 0
    if in_block:
        end = line.find("*/")
        if end < 0:
            return "", True
        out.append(" ")
        pos = end + 2
    if "/" not in line[pos:]:
        return "".join(out) + line[pos:], False
    while pos < len(line):
        match = TOKEN.match(line, pos)
        token = match.group(0)
        if token == "//":
            break
        if token == "/*":
            end = line.find("*/", match.end())
            if end < 0:
                return "".join(out), True
            out.append(" ")
            pos = end + 2
            continue
        if token == "<" and INCLUDE_START.match("".join(out)):
            end = line.find(">", pos)
            if end > 0:
                token = line[pos:end + 1]
        out.append(token)
        pos += len(token)
    return "".join(out), False


def directives(text):
    """(line number, text) of each line that starts with # or %:, read as
    the preprocessor reads it: a byte order mark dropped, a line ending in a
    backslash (blanks after it or not) joined to the next, each comment
    replaced by a space (so a block comment may carry a directive over
    several lines)."""
    if text.startswith("\ufeff"):
        text = text[1:]
    lines = text.replace("\r\n", "\n").split("\n")
    found, in_block, carry = [], False, None
    number = 0
    while number < len(lines):
        start, logical = number + 1, lines[number]
        number += 1
        while number < len(lines):
            continued = CONTINUED.search(logical)
            if not continued:
                break
            logical = logical[:continued.start()] + lines[number]
            number += 1
        if not in_block and "/" not in logical and "#" not in logical and "%:" not in logical:
            continue
        line, in_block = strip_comments(logical, in_block)
        if carry is not None:
            start, line = carry[0], carry[1] + line
            carry = None
        if in_block:
            carry = (start, line)
            continue
        stripped = line.lstrip()
        if stripped.startswith("#") or stripped.startswith("%:"):
            found.append((start, line))
    return found


class chain_t:
    """Where a compile looks for included files: the quote-only folders
    (-iquote) and the folders both forms search, in the compiler's order,
    and the files it forces into every source."""

    def __init__(self, quote=(), angle=(), forced=()):
        self.quote, self.angle, self.forced = tuple(quote), tuple(angle), tuple(forced)

    def key(self):
        return self.quote, self.angle


class layering_t:
    def __init__(self, root, table, build):
        self.root = os.path.abspath(root)
        self.real_root = os.path.realpath(self.root)
        self.table = table
        self.build = os.path.realpath(build) if build else None
        self.allowed, self.parts = read_table(table)
        self.folders = set(self.allowed)
        self.problems = {}
        self.parsed = {}
        self.found = {}
        self.judged = set()
        self.files = set()

    def problem(self, text):
        self.problems.setdefault(text, None)

    def folder_of(self, rel):
        """The longest entry of the table (a folder, a part of one, or a
        single file) that holds rel."""
        pieces = rel.split("/")
        for n in range(len(pieces), 0, -1):
            name = "/".join(pieces[:n])
            if name in self.parts:
                return self.parts[name]
            if name in self.folders:
                return name
        return None

    def inside(self, real, top):
        rel = os.path.relpath(real, top)
        if rel == os.pardir or rel.startswith(os.pardir + os.sep):
            return None
        return rel.replace(os.sep, "/")

    def tree_name(self, path):
        """The file's path from the project root ("a/b.h") where it really
        lies, or None for a file outside the tree or made by the build (a
        generated header of the table's list goes by its own name)."""
        real = os.path.realpath(path)
        if self.build:
            made = self.inside(real, self.build)
            if made is not None:
                name = made[len("gen/"):] if made.startswith("gen/") else None
                return name if name in GENERATED else None
        return self.inside(real, self.real_root)

    def listed_name(self, path):
        """The path from the project root as written, links not followed."""
        return self.inside(os.path.normpath(os.path.join(self.root, path)), self.root)

    def skipped(self, path, rel):
        if self.build and os.path.realpath(path) == self.build:
            return True
        # Another build tree (scripts/run's beside scripts/test's), but never
        # a folder of the table: a stray CMakeCache.txt hides no code.
        return os.path.exists(os.path.join(path, "CMakeCache.txt")) and self.folder_of(rel) is None

    def code_files(self):
        """Every file of code in the tree, hidden folders and build trees
        left out."""
        for directory, subdirs, names in os.walk(self.root):
            keep = []
            for d in sorted(subdirs):
                path = os.path.join(directory, d)
                if not d.startswith(".") and not self.skipped(path, os.path.relpath(path, self.root)):
                    keep.append(d)
            subdirs[:] = keep
            for name in sorted(names):
                if name.endswith(SUFFIXES):
                    yield os.path.join(directory, name)

    def includes(self, path):
        """(line, quoted, written, is_next) of each include of the file;
        written is None for one the check cannot follow, is_next tells an
        #include_next."""
        real = os.path.realpath(path)
        if real not in self.parsed:
            with open(real, errors="replace") as text:
                found = []
                for number, line in directives(text.read()):
                    match = INCLUDE.match(line)
                    if match:
                        quoted = match.group(2) is not None
                        found.append((number, quoted, match.group(2) if quoted else match.group(3),
                                      match.group(1) == "include_next"))
                    elif DIRECTIVE.match(line):
                        found.append((number, True, None, False))
                self.parsed[real] = found
        return self.parsed[real]

    def resolve(self, directory, written, quoted, chain, next_after=None):
        """The path of the file an include opens, or None when no folder of
        the include path holds it (a system header), and where it was found
        (PRIMARY for a name written as an absolute path, BESIDE, or its
        place along the include path). For an #include_next, next_after is
        where the including file was found: the search starts after it."""
        along = chain.quote + chain.angle
        if next_after is None or next_after == PRIMARY:
            bases = (((BESIDE, directory),) if quoted and directory else ()) + \
                (tuple(enumerate(chain.quote)) if quoted else ()) + \
                tuple((len(chain.quote) + n, base) for n, base in enumerate(chain.angle))
        else:
            first = 0 if next_after == BESIDE else next_after + 1
            bases = tuple((n, along[n]) for n in range(first, len(along)))
        key = (bases, written)
        if key not in self.found:
            self.found[key] = (None, PRIMARY)
            for where, base in bases:
                path = os.path.join(base, written)
                # The file system, like the compiler, resolves ".." and links.
                if os.path.isfile(path):
                    self.found[key] = (path, PRIMARY if os.path.isabs(written) else where)
                    break
        return self.found[key]

    def judge(self, rel, where, source, spelled, path, written):
        """One include from a file of folder `source` that opens `path`;
        returns the tree name of the file it opens."""
        if path is None:
            name = os.path.normpath(written).replace(os.sep, "/")
            return name if name in GENERATED else None
        target = self.tree_name(path)
        if target is None:
            return None
        dest = self.folder_of(target)
        if dest is None:
            self.problem("%s:%s: %s may not include %s (%s is in no folder of the table)" %
                         (rel, where, source, spelled, target))
        elif dest != source and dest not in self.allowed[source]:
            what = dest if target == written else "%s: %s" % (dest, target)
            self.problem("%s:%s: %s may not include %s (%s)" % (rel, where, source, spelled, what))
        return target

    def walk(self, path, rel, source, chain, forced=(), directory=None):
        """The file and every file of the tree it includes, each judged
        with this include path: `path` as a file of folder `source` (quoted
        names beside `directory`, by default its own), the files it reaches
        as files of the folder they lie in."""
        todo = [(path, rel, source, forced, directory or os.path.dirname(path), PRIMARY)]
        while todo:
            path, rel, source, forced, directory, found_at = todo.pop()
            key = (os.path.realpath(path), source, chain.key(), forced, directory, found_at)
            if key in self.judged:
                continue
            self.judged.add(key)
            self.files.add(rel)
            reached = []
            for written, opened, where in forced:
                reached.append((self.judge(rel, "-include", source, '"%s"' % written, opened, written), where))
            for number, quoted, written, is_next in self.includes(path):
                if written is None:
                    self.problem("%s:%d: an include the check cannot follow: name the file in quotes" %
                                 (rel, number))
                    continue
                spelled = '"%s"' % written if quoted else "<%s>" % written
                opened, where = self.resolve(directory, written, quoted, chain, found_at if is_next else None)
                reached.append((self.judge(rel, number, source, spelled, opened, written), where))
            for target, where in reached:
                folder = self.folder_of(target) if target else None
                if folder is None:
                    continue
                # A generated header is read from its template, as if it
                # lay where it is made.
                real = os.path.join(self.root, GENERATED.get(target, target))
                if os.path.isfile(real):
                    todo.append((real, target, folder, (), os.path.dirname(os.path.join(self.root, target)), where))

    def check_tree(self):
        """Every file of code as a file of the folder it lies in, with the
        project root as the include path."""
        chain = chain_t(angle=(self.root,))
        templates = {template: header for header, template in GENERATED.items()}
        paths = [path for path in self.code_files()]
        paths += [os.path.join(self.root, t) for t in templates if os.path.isfile(os.path.join(self.root, t))]
        for path in paths:
            rel = self.tree_name(path)
            if rel is None or not os.path.isfile(path):
                continue
            as_name = templates.get(rel, rel)
            folder = self.folder_of(as_name)
            if folder is None:
                self.problem("%s: in no folder of the table; its folder needs a line in %s" % (rel, self.table))
                continue
            self.walk(os.path.join(self.root, rel), rel, folder, chain,
                      directory=os.path.dirname(os.path.join(self.root, as_name)))

    # CMake's view of the targets.

    def codemodel(self, cmake):
        """The targets of the build's file API reply (configuring the build
        once more when it has none yet: the query is only read at the start
        of a configure, so the first one makes no reply)."""
        reply = os.path.join(self.build, ".cmake", "api", "v1", "reply")
        for attempt in (1, 2):
            indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
            if indexes:
                break
            if attempt == 2:
                sys.exit("%s: no CMake file API reply; configure the build again" % self.build)
            query = os.path.join(self.build, ".cmake", "api", "v1", "query", "codemodel-v2")
            os.makedirs(os.path.dirname(query), exist_ok=True)
            open(query, "a").close()
            subprocess.run([cmake, self.build], stdout=subprocess.DEVNULL, check=True)
        with open(indexes[-1]) as f:
            index = json.load(f)
        with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
            model = json.load(f)
        targets = []
        for config in model["configurations"][:1]:
            for entry in config["targets"]:
                with open(os.path.join(reply, entry["jsonFile"])) as f:
                    targets.append(json.load(f))
        return targets

    def compile_chain(self, group):
        """A compile group's include path and forced files, from its include
        directories and its compile options."""
        quote, angle, system, after, forced = [], [], [], [], []
        for entry in group.get("includes", []):
            (system if entry.get("isSystem") else angle).append(entry["path"])
        words = shlex.split(" ".join(f["fragment"] for f in group.get("compileCommandFragments", [])))
        lists = {"-I": angle, "-iquote": quote, "-isystem": system, "-idirafter": after,
                 "-include": forced, "-imacros": forced, "--include": forced}
        n = 0
        while n < len(words):
            word = words[n]
            n += 1
            for flag, into in lists.items():
                if word == flag and n < len(words):
                    into.append(words[n])
                    n += 1
                    break
                if word.startswith(flag) and len(word) > len(flag):
                    rest = word[len(flag):]
                    into.append(rest[1:] if rest.startswith("=") else rest)
                    break
        for header in group.get("precompileHeaders", []):
            forced.append(header["header"])
        def at(path):
            # Relative paths are the compiler's, which runs in the build folder.
            return os.path.normpath(os.path.join(self.build, path))

        chain = chain_t(map(at, quote), [at(p) for p in angle + system + after])
        opened = []
        for written in forced:
            # Found in the folder the compiler runs in, the file is as one
            # found beside its includer.
            if os.path.isfile(at(written)):
                path, where = at(written), PRIMARY if os.path.isabs(written) else BESIDE
            else:
                path, where = self.resolve(None, written, True, chain)
            opened.append((written, path, where))
        chain.forced = tuple(opened)
        return chain

    def check_targets(self, cmake):
        targets = self.codemodel(cmake)
        folder_of_target = {}
        for target in targets:
            name = target["name"]
            groups = [self.compile_chain(g) for g in target.get("compileGroups", [])]
            sources, decided = [], set()
            for source in target.get("sources", []):
                path = os.path.normpath(os.path.join(self.root, source["path"]))
                if self.build and self.inside(os.path.realpath(path), self.build) is not None:
                    continue  # made by the build (a unity source includes the listed ones)
                group = source.get("compileGroupIndex")
                if group is None and groups and path.endswith(SOURCES):
                    group = 0  # a source of a unity batch: compiled with the target's options
                listed = self.listed_name(path)
                folder = self.folder_of(listed) if listed else None
                if folder is not None and folder != BUILD_UNIT:
                    decided.add(folder)
                if group is not None:
                    sources.append((path, listed or path, groups[group]))
            # The folder whose CMakeLists.txt makes the target counts too:
            # a test's program may compile a file of the agent.
            defined = target.get("paths", {}).get("source", ".")
            folder = self.folder_of(defined) if defined != "." else None
            if folder is not None:
                decided.add(folder)
            if not decided:
                if sources:
                    self.problem("target %s: its sources are in no folder of the table" % name)
                continue
            # A library of several folders (net2 and its protocol) is the one
            # of them that stands on all the others.
            tops = [f for f in sorted(decided) if decided <= reach(self.allowed, f)]
            if not tops:
                self.problem("target %s compiles files of folders of which none may reach all the others (%s)" %
                             (name, ", ".join(sorted(decided))))
                continue
            folder, shown = tops[0], ", ".join(sorted(decided))
            folder_of_target[target["id"]] = (name, folder, shown)
            for path, rel, chain in sources:
                self.walk(path, rel, folder, chain, chain.forced)
        for target in targets:
            if target["id"] not in folder_of_target:
                continue
            name, folder, shown = folder_of_target[target["id"]]
            may = reach(self.allowed, folder)
            for dependency in target.get("dependencies", []):
                other = folder_of_target.get(dependency["id"])
                if other and other[1] not in may:
                    self.problem("target %s (%s) may not link or depend on %s (%s)" %
                                 (name, shown, other[0], other[2]))


def main():
    parser = argparse.ArgumentParser(description="The layering of the tree's folders.")
    parser.add_argument("--build", help="the build folder: its targets are checked, its files are not")
    parser.add_argument("--cmake", default="cmake", help="the cmake that configures the build")
    parser.add_argument("root", nargs="?", default=os.path.dirname(os.path.dirname(HERE)))
    parser.add_argument("table", nargs="?", default=os.path.join(HERE, "layers.txt"))
    args = parser.parse_args()
    check = layering_t(args.root, args.table, args.build)
    table = args.table
    for name, below in sorted(check.allowed.items()):
        for other in sorted(below - check.folders):
            check.problem("%s: '%s' may include '%s', which the table does not list" % (table, name, other))
    cycle = find_cycle(check.allowed)
    if cycle:
        check.problem("%s: the allowed directions form a cycle: %s" % (table, " -> ".join(cycle)))
    check.check_tree()
    if args.build:
        check.check_targets(args.cmake)
    for problem in check.problems:
        print(problem)
    if check.problems:
        print("%d layering problem(s); the allowed directions are in %s" % (len(check.problems), table))
        return 1
    print("%d files, every include between folders allowed%s" %
          (len(check.files), "; every target links within its layers" if args.build else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
