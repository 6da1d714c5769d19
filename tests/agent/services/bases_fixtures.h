// Fixtures of the bases manager's tests: real 32-bit PE engines linked from
// a version resource by the MinGW binutils, their version as the pefile
// module reads it, and virus-base files written by Python (digests from
// hashlib, time stamps from datetime).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace bases_fixture {

// Debian's interpreter: the pefile module is its package.
const char python[] = "/usr/bin/python3";

// A version resource with FILEVERSION a,b,c,d.
inline std::string version_rc(int a, int b, int c = 0, int d = 0) {
  std::ostringstream rc;
  rc << "1 VERSIONINFO\nFILEVERSION " << a << "," << b << "," << c << "," << d
     << "\nPRODUCTVERSION 1,0,0,0\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n"
     << "  BLOCK \"040904b0\"\n  BEGIN\n   VALUE \"FileVersion\", \"x\"\n  END\n END\nEND\n";
  return rc.str();
}

// Resources, but no version among them.
inline std::string strings_only_rc() { return "STRINGTABLE\nBEGIN\n 1 \"engine\"\nEND\n"; }

// Links a DLL holding the resources of rc_text at dir/name; its path.
inline std::string make_engine(const std::string& dir, const std::string& name,
                               const std::string& rc_text) {
  const std::string rc = dir + "/" + name + ".rc", obj = dir + "/" + name + ".o",
                    dll = dir + "/" + name;
  vx_test::write_file(rc, rc_text);
  std::string out, err;
  if (vx_test::run_program({"/usr/bin/i686-w64-mingw32-windres", "--preprocessor=cpp",
                            "--preprocessor-arg=-P", rc, "-O", "coff", "-o", obj},
                           out, err) != 0)
    throw std::runtime_error("windres failed (scripts/deps installs it): " + err);
  if (vx_test::run_program({"/usr/bin/i686-w64-mingw32-ld", "--dll", "-e", "0", obj, "-o", dll}, out,
                           err) != 0)
    throw std::runtime_error("ld failed: " + err);
  return dll;
}

// major x 100 + minor of the fixed file information, as pefile reads it; -1
// without a version resource.
inline long pefile_version(const std::string& dll) {
  std::string out, err;
  const std::string script =
      "import pefile, sys\n"
      "p = pefile.PE(sys.argv[1])\n"
      "f = getattr(p, 'VS_FIXEDFILEINFO', None)\n"
      "print(-1 if not f else (f[0].FileVersionMS >> 16) * 100 + (f[0].FileVersionMS & 0xffff))\n";
  if (vx_test::run_program({python, "-c", script, dll}, out, err) != 0)
    throw std::runtime_error("pefile failed: " + err);
  return std::stol(out);
}

struct made_base_t {
  std::string md5;
  std::string stamp;  // YYYYMMDDHHMM
};

// Writes the bases of specs into dir (see make_bases.py for the spec form);
// the tests' current time is now (Unix seconds).
inline std::map<std::string, made_base_t> make_bases(const std::string& dir, long now,
                                                     const std::vector<std::string>& specs) {
  std::vector<std::string> args = {python, std::string(VEXIL_TEST_SOURCE_DIR) + "/agent/services/make_bases.py",
                                   dir, std::to_string(now)};
  args.insert(args.end(), specs.begin(), specs.end());
  std::string out, err;
  if (vx_test::run_program(args, out, err) != 0) throw std::runtime_error("make_bases.py failed: " + err);
  std::map<std::string, made_base_t> made;
  std::istringstream lines(out);
  std::string name, md5, stamp;
  while (lines >> name >> md5 >> stamp) made[name] = made_base_t{md5, stamp};
  return made;
}

}  // namespace bases_fixture
