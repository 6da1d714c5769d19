/*
 * Checks how a library name becomes a file path and how one object loads, looks up, replaces and
 * drops a shared library. The path cases need no loading at all. The other tests use the system's
 * zlib and math libraries and a name that does not exist. A failed load throws, while a failed
 * lookup returns null, with a trace line when a library is loaded.
 */
#include "kern/dynlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "kern/logger.h"
#include "tests/support/log_capture.h"

namespace dynlib_test {



TEST(DynamicLibrary, PathsFromNames) {
  // "lib" is put in front unless the name has it, and ".so" is added unless the name already
  // contains it, so "libfoo.so.1" stays unchanged. An empty directory counts like a null one and
  // gives a bare file name.
  struct case_t {
    const char* name;
    const char* dir;
    const char* path;
  } cases[] = {{"ssl", nullptr, "libssl.so"},         {"ssl", "", "libssl.so"},
               {"ssl", "/opt/x", "/opt/x/libssl.so"}, {"libcrypto", nullptr, "libcrypto.so"},
               {"libfoo.so.1", nullptr, "libfoo.so.1"}, {"foo.so", nullptr, "libfoo.so"},
               {"libcrypto.so.5", nullptr, "libcrypto.so.5"}};
  for (const case_t& c : cases)
    EXPECT_EQ(dynamic_library_t::library_path(c.name, c.dir), c.path) << c.name;
}

TEST(DynamicLibrary, LoadsAndLooksUp) {
  vx_test::capture_logger_t log(LL_INFO);
  log.set_level(LL_TRACE1);
  vx_test::root_logger_guard_t g(&log);

  dynamic_library_t lib("libz.so.1");
  ASSERT_TRUE(lib.is_loaded());
  EXPECT_EQ(lib.get_path(), "libz.so.1");
  typedef const char* (*version_fn_t)();
  // The template form returns the address as the given function type; the caller must name the
  // right one, since nothing checks it.
  version_fn_t version = lib.symbol<version_fn_t>("zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  log.clear();
  EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" tr1 "), std::string::npos);
  EXPECT_NE(log.lines()[0].find(
                "Unable to load symbol `no_such_symbol_here' from library `libz.so.1' because of "),
            std::string::npos);

  // A second init replaces the first library.
  lib.init("libm.so.6", nullptr);
  EXPECT_EQ(lib.get_path(), "libm.so.6");
  EXPECT_NE(lib.symbol("cos"), nullptr);
  // zlibVersion was found before the second init, so null here shows that lookups now go to the
  // new library.
  EXPECT_EQ(lib.symbol("zlibVersion"), nullptr);

  lib.reset();
  EXPECT_FALSE(lib.is_loaded());
  EXPECT_EQ(lib.get_path(), "");
  log.clear();
  EXPECT_EQ(lib.symbol("cos"), nullptr);  // no handle: null without a log line
  EXPECT_TRUE(log.lines().empty());
}

TEST(DynamicLibrary, MissingLibrary) {
  dynamic_library_t lib;
  try {
    lib.init("missing", nullptr);
    FAIL() << "no exception";
  } catch (const library_load_exception_shell_t& e) {
    std::string text = e.what();
    EXPECT_EQ(text.find("load library \"libmissing.so\" failed because of "), 0u) << text;
    EXPECT_NE(text.find("libmissing.so: cannot open shared object file"), std::string::npos);
  }
  EXPECT_FALSE(lib.is_loaded());
  // The path is kept after a failed load and tells which file was tried, so a non-empty path does
  // not mean that a library is loaded.
  EXPECT_EQ(lib.get_path(), "libmissing.so");

  EXPECT_THROW(dynamic_library_t("missing2"), library_load_exception_shell_t);
}

}  // namespace dynlib_test
