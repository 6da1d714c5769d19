#!/usr/bin/env python3
"""The layering check against small trees of its own: each way of writing an
upward include, each place code can hide, and each way a CMake file can
route around the table must fail it; ordinary includes must pass.

usage: test_check_includes.py CHECK_SCRIPT [CMAKE]
"""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]
CMAKE = sys.argv[2] if len(sys.argv) > 2 else "cmake"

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
    # Only the build folder the check is told about, or a build tree outside
    # every folder of the table, is skipped.
    ("a stray CMakeCache.txt in a folder of the table",
     {"kern/CMakeCache.txt": "", "kern/more.h": UP}, "kern/more.h:1: kern may not include"),
    ("includes in comments and strings, // in a <name>",
     {"kern/more.h": "// " + UP + "/* " + UP + "*/\n" + '#define G "bases/*.vdb" /* ' + UP + "*/\n" +
      '#include <platform//fd.h>\nint n = 1\'000; // /*\n#include "fdio_impl.h"\n'}, None),
    ("a quote closed on its line, a raw string with a quote in its delimiter, a blank after no backslash",
     {"kern/more.h": 'char q = \'"\'; /* ' + UP + '*/\nauto r = R""(x)""; /* ' + UP + '*/\n#define A 1 \n' +
      '#include "fdio_impl.h"\n'}, None),
]
# The directive read as the preprocessor reads it.
CASES += [("an include written with " + how, {"kern/more.h": text}, "kern/more.h:%d: kern may not include" % line)
          for how, text, line in [
              ("a comment before it", '/* x */ #include "agent/core/ref_counted.h"\n', 1),
              ("a comment inside it", '#/* x */include "agent/core/ref_counted.h"\n', 1),
              ("a comment over two lines inside it", '\n#/* x\n y */ include "agent/core/ref_counted.h"\n', 2),
              ("a backslash-newline inside the word", '#inc\\\nlude "agent/core/ref_counted.h"\n', 1),
              ("the %: digraph", '%:include "agent/core/ref_counted.h"\n', 1),
              ("a byte order mark", '\ufeff#include "agent/core/ref_counted.h"\n', 1),
              ("a raw string holding /* before it", 'const char* s = R"x(" /* )x";\n#include "agent/core/ref_counted.h"\n', 2),
              ("a prefixed raw string holding a quote and /* before it",
               'auto s = u8R"d(a" /* )d";\n#include "agent/core/ref_counted.h"\n', 2),
              ("a digit separator before a string holding /*",
               'int n = 1\'0; const char* s = "\'/*";\n#include "agent/core/ref_counted.h"\n', 2),
              ("a digit separator in a hexadecimal number before /*",
               'int n = 0xF\'F; char c = \'"\'; const char* s = "/*";\n#include "agent/core/ref_counted.h"\n', 2),
              # The compiler joins these lines and reads no comment in these
              # quotes, each with a warning (silent in a system header).
              ("a backslash and blanks ending the line of the #",
               '#\\  \ninclude "agent/core/ref_counted.h"\n', 1),
              ("a backslash and a tab inside the word", '#inc\\\t\nlude "agent/core/ref_counted.h"\n', 1),
              ("a quote the line does not close before /*",
               '#warning don\'t /* touch\n#include "agent/core/ref_counted.h"\n// */\n', 2),
              ("a double quote the line does not close before /*",
               'char c = \'"; /* x\n#include "agent/core/ref_counted.h"\n// */\n', 2),
              ("a raw string whose delimiter holds a quote before it",
               'const char* s = R""(/*)"";\n#include "agent/core/ref_counted.h"\n', 2),
          ]]

# A tree that CMake configures, with the table's folders as libraries, where
# each CMake route around the table is taken once (one configure for all).
CMAKE_TABLE = TABLE + "tests: agent/jobs agent/link agent/core kern platform\ncmake:\n"
CMAKE_TREE = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES CXX)
add_library(platform STATIC platform/fd.cpp)
add_subdirectory(kern)
add_library(kern STATIC kern/fdio.cpp kern/bare.cpp kern/linked.cpp kern/outside.cpp)
target_include_directories(kern PRIVATE ${CMAKE_SOURCE_DIR} agent/core)
add_library(agent_core STATIC agent/core/core.cpp)
target_include_directories(agent_core PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(agent_core PRIVATE -include ${CMAKE_SOURCE_DIR}/agent/link/queue.h)
target_link_libraries(agent_core PUBLIC kern kern_more)
add_library(agent_link STATIC agent/link/link.cpp)
target_link_libraries(agent_link PUBLIC agent_core)
add_library(agent_jobs STATIC agent/jobs/scheduler.cpp)
target_link_libraries(agent_jobs PUBLIC agent_core agent_link)
# A wrapper header of kern's own, first on its path, whose #include_next
# opens the header of the same name further along: agent/core's.
add_library(kern_wrap STATIC kern/wrapped.cpp)
target_include_directories(kern_wrap PRIVATE kern/wrap agent/core)
add_executable(all_tests tests/main.cpp tests/helper.cpp)
set_target_properties(all_tests PROPERTIES UNITY_BUILD ON)
target_include_directories(all_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(all_tests PRIVATE agent_jobs agent_link)
""",
    # A library of a folder with no sources yet: the build's placeholder.
    "kern/CMakeLists.txt": "add_library(kern_more STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)\n"
                           "target_link_libraries(kern_more PUBLIC platform)\n",
    "platform/fd.cpp": '#include "platform/fd.h"\n',
    "cmake/empty.cpp": "",
    "kern/fdio.cpp": '#include "kern/fdio.h"\n',
    # A bare name that only kern's extra include folder finds.
    "kern/bare.cpp": '#include "ref_counted.h"\n',
    "kern/wrapped.cpp": "#include <ref_counted.h>\n",
    "kern/wrap/ref_counted.h": "#pragma once\n#include_next <ref_counted.h>\n",
    "agent/core/core.cpp": '#include "agent/core/ref_counted.h"\n',
    "agent/link/link.cpp": '#include "agent/link/queue.h"\n',
    "agent/jobs/scheduler.cpp": '#include "agent/core/ref_counted.h"\n',
    "tests/main.cpp": "int main() { return 0; }\n",
    "tests/helper.cpp": UP,
}
# Compiled into kern through links: a test's file in the tree, a file
# outside it.
CMAKE_LINKS = {"kern/linked.cpp": "../tests/helper.cpp", "kern/outside.cpp": "../../elsewhere/helper.cpp"}
CMAKE_EXPECTED = [
    'kern/bare.cpp:1: kern may not include "ref_counted.h" (agent/core: agent/core/ref_counted.h)',
    'kern/linked.cpp:1: kern may not include "agent/core/ref_counted.h" (agent/core)',
    'kern/outside.cpp:1: kern may not include "agent/core/ref_counted.h" (agent/core)',
    'agent/core/core.cpp:-include: agent/core may not include "agent/link/queue.h" (agent/link: agent/link/queue.h)',
    "kern/wrap/ref_counted.h:2: kern may not include <ref_counted.h> (agent/core: agent/core/ref_counted.h)",
    "target agent_jobs (agent/jobs) may not link or depend on agent_link (agent/link)",
]


def write(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)


def cmake_routes():
    """The CMake tree: exactly the expected problems, each once (the build
    folder inside the tree, the unity source, the placeholder pass)."""
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, "tree")
        write(root, BASE)
        write(root, CMAKE_TREE)
        write(top, {"elsewhere/helper.cpp": UP})
        for link, target in CMAKE_LINKS.items():
            os.symlink(target, os.path.join(root, link))
        table = os.path.join(root, "layers.txt")
        write(root, {"layers.txt": CMAKE_TABLE})
        build = os.path.join(root, "out")
        # The query before the configure, which reads it at its start.
        write(build, {".cmake/api/v1/query/codemodel-v2": ""})
        configure = subprocess.run([CMAKE, "-S", root, "-B", build, "-G", "Ninja"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if configure.returncode != 0:
            print("FAILED: the CMake tree does not configure:\n" + configure.stdout)
            return False
        run = subprocess.run([sys.executable, CHECK, "--build", build, "--cmake", CMAKE, root, table],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = run.stdout.replace(root + "/", "")
        problems = [line for line in output.splitlines() if "layering problem(s)" not in line]
        missing = [e for e in CMAKE_EXPECTED if e not in problems]
        extra = [p for p in problems if p not in CMAKE_EXPECTED]
        ok = run.returncode == 1 and not missing and not extra
        print("%s: the CMake routes around the table" % ("ok" if ok else "FAILED"))
        if not ok:
            print("  exit %d; missing %s; not expected %s" % (run.returncode, missing, extra))
        return ok


def main():
    failures = 0 if cmake_routes() else 1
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
    print("%d passed, %d failed" % (len(CASES) + 1 - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
