#!/usr/bin/env python3
"""The include check against a small tree of its own: each way of writing an
upward include, and each place code can hide, must fail it; ordinary
includes must pass.

usage: test_check_includes.py CHECK_SCRIPT
"""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

TABLE = """platform:
kern: platform
agent/core: kern platform
agent/jobs: agent/core kern platform
agent/link: agent/core kern platform
"""

# The tree every case starts from; it passes the check.
BASE = {
    "platform/fd.h": "#pragma once\n",
    "kern/fdio.h": '#pragma once\n#include "platform/fd.h"\n#include <platform/fd.h>\n'
                   '#include "fdio_impl.h"\n#include <vector>\n#include "string.h"\n',
    "kern/fdio_impl.h": "#pragma once\n",
    "agent/core/ref_counted.h": '#pragma once\n#include "kern/fdio.h"\n#include "platform/paths.h"\n',
    "agent/link/queue.h": '#pragma once\n#include "../core/ref_counted.h"\n',
    "agent/jobs/scheduler.cpp": '#include "agent/core/ref_counted.h"\n',
    # A build tree inside the source tree is not part of it.
    "build/CMakeCache.txt": "",
    "build/gen/agent/x.h": "#pragma once\n",
    "build/bad.cpp": '#include "agent/link/queue.h"\n',
}

UP = '#include "agent/core/ref_counted.h"\n'

# name, files written over the base tree, what the check must print (None:
# it must pass).
CASES = [
    ("the base tree", {}, None),
    ("angle brackets of a project path",
     {"kern/more.h": "#include <agent/core/ref_counted.h>\n"},
     "kern/more.h:1: kern may not include <agent/core/ref_counted.h> (agent/core)"),
    ("'..' out of an allowed folder",
     {"kern/more.h": '#include "kern/../agent/core/ref_counted.h"\n'},
     'kern/more.h:1: kern may not include "kern/../agent/core/ref_counted.h" '
     "(agent/core: agent/core/ref_counted.h)"),
    ("'..' into a forbidden sibling",
     {"agent/jobs/more.cpp": '#include "agent/core/../link/queue.h"\n'},
     'agent/jobs/more.cpp:1: agent/jobs may not include "agent/core/../link/queue.h" '
     "(agent/link: agent/link/queue.h)"),
    ("'..' from the including file's folder",
     {"kern/more.h": '#include "../agent/core/ref_counted.h"\n'},
     'kern/more.h:1: kern may not include "../agent/core/ref_counted.h" '
     "(agent/core: agent/core/ref_counted.h)"),
    ("a new top-level folder",
     {"newtop/x.h": "#pragma once\n", "kern/more.h": '#include "newtop/x.h"\n'},
     'kern/more.h:1: kern may not include "newtop/x.h" (newtop/x.h is in no folder of the table)'),
    ("a new top-level folder nobody includes",
     {"newtop/x.cc": "int x;\n"}, "newtop/x.cc: in no folder of the table"),
    ("a .tcc file", {"kern/impl.tcc": UP}, "kern/impl.tcc:1: kern may not include"),
    ("a .hh file", {"kern/more.hh": UP}, "kern/more.hh:1: kern may not include"),
    ("a file of any name that code includes",
     {"kern/table.def": UP, "kern/more.h": '#include "table.def"\n'},
     "kern/table.def:1: kern may not include"),
    ("a file named by a macro",
     {"kern/more.h": '#define X "agent/core/ref_counted.h"\n#include X\n'},
     "kern/more.h:2: an include the check cannot follow"),
]


def write(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)


def main():
    failures = 0
    for name, files, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            write(root, BASE)
            write(root, files)
            table = os.path.join(root, "layers.txt")
            with open(table, "w") as out:
                out.write(TABLE)
            run = subprocess.run([sys.executable, CHECK, root, table],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            output = run.stdout.replace(root + "/", "")
            if expected is None:
                ok = run.returncode == 0
            else:
                ok = run.returncode == 1 and expected in output
            print("%s: %s" % ("ok" if ok else "FAILED", name))
            if not ok:
                failures += 1
                print("  expected %s; exit %d, printed:\n%s" %
                      ("a pass" if expected is None else repr(expected), run.returncode, output))
    print("%d passed, %d failed" % (len(CASES) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
