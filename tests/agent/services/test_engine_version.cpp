/*
 * Checks how read_engine_version turns the version resource of a PE image into one number, and
 * what it returns and logs when there is none to read. The fixture builds one good image for the
 * suite, and the tests derive damaged variants from its bytes, write them to the shared directory
 * and read them back under a log capture. Zero stands for several outcomes, so the tests tell them
 * apart by the log: nothing about failure for an image without a version, a debug line for an
 * absent file, an error for a broken or non-regular one.
 */
#include "agent/services/engine_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/agent/services/bases_fixtures.h"
#include "tests/support/log_capture.h"

namespace engine_version_test {

using bases_fixture::make_engine;
using bases_fixture::pefile_version;

const std::string failed_prefix = "[Bases mgr] Failed to check engine version: ";

class EngineVersion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_.reset(new vx_test::temp_dir_t("vx_engine_"));
    good_ = make_engine(dir_->path(), "v700.dll", bases_fixture::version_rc(7, 0, 3, 4));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string dir() { return dir_->path(); }

  // The version read from bytes written to a file, and what was logged at
  // ERROR on the way.
  static d_uint32_t read_bytes(const std::string& name, const std::string& bytes,
                               std::string& error) {
    // A repeated name overwrites the earlier file, so the broken-image cases all reuse one path.
    const std::string path = dir() + "/" + name;
    vx_test::write_file(path, bytes);
    vx_test::root_capture_t log;
    const d_uint32_t v = read_engine_version(path);
    // The last ERROR wins, and error stays untouched when there was none, so callers must pass in
    // an empty string.
    for (const auto& m : log.messages())
      if (m.first == LL_ERROR) error = m.second;
    return v;
  }

  static std::unique_ptr<vx_test::temp_dir_t> dir_;
  static std::string good_;
};
std::unique_ptr<vx_test::temp_dir_t> EngineVersion::dir_;
std::string EngineVersion::good_;

TEST_F(EngineVersion, VersionResourceOfRealImages) {
  // The expected value is major * 100 + minor, with the build left out: 5.12 gives 512 and 0.1
  // gives 1.
  struct {
    int major, minor, build;
    d_uint32_t expected;
  } cases[] = {{7, 0, 3, 700}, {5, 12, 0, 512}, {10, 99, 7, 1099}, {0, 1, 0, 1}};
  for (const auto& c : cases) {
    const std::string name = "e" + std::to_string(c.major) + "_" + std::to_string(c.minor) + ".dll";
    const std::string dll =
        make_engine(dir(), name, bases_fixture::version_rc(c.major, c.minor, c.build, 9));
    // A second reader confirms that the image really carries this version, so a mismatch below
    // points at read_engine_version and not at the fixture.
    EXPECT_EQ(long(c.expected), pefile_version(dll)) << name;
    vx_test::root_capture_t log;
    EXPECT_EQ(c.expected, read_engine_version(dll)) << name;
    EXPECT_FALSE(log.any_contains("Failed")) << name;
  }
}

TEST_F(EngineVersion, ImagesWithoutVersionResourceGiveZeroQuietly) {
  const std::string strings = make_engine(dir(), "strings.dll", bases_fixture::strings_only_rc());
  ASSERT_EQ(-1, pefile_version(strings));
  // The resource section renamed: no section is a resource section.
  std::string bytes = vx_test::read_file(good_);
  const std::string::size_type at = bytes.find(".rsrc");
  ASSERT_NE(std::string::npos, at);
  // Turns ".rsrc" into ".rsrx"; the length is unchanged, so every offset in the image still holds.
  bytes[at + 4] = 'x';
  std::string error;
  EXPECT_EQ(0u, read_bytes("norsrc.dll", bytes, error));
  EXPECT_EQ("", error);

  vx_test::root_capture_t log;
  EXPECT_EQ(0u, read_engine_version(strings));
  EXPECT_FALSE(log.any_contains("Failed"));
}

TEST_F(EngineVersion, BrokenImagesAreLoggedAndGiveZero) {
  const std::string good = vx_test::read_file(good_);
  ASSERT_GT(good.size(), 1024u);
  std::string pe_moved = good;  // the PE header's offset points at "MZ"
  // Bytes 60 to 63 hold the PE header's offset; zero leads back to the start of the file.
  pe_moved.replace(60, 4, std::string(4, '\0'));
  // Ends inside the fixed file information, before the version words.
  const std::string::size_type fixed_info = good.find(std::string("\xbd\x04\xef\xfe", 4));
  ASSERT_NE(std::string::npos, fixed_info);
  std::string far_pe = good;  // ... and past the end of the file
  far_pe.replace(60, 4, std::string("\xff\xff\xff\x7f", 4));
  struct {
    const char* name;
    std::string bytes;
    const char* error;  // "": any text
  } cases[] = {
      {"empty", "", ""},
      {"one byte", "M", ""},
      {"not MZ", "ZM" + good.substr(2), "MSDOS (MZ) header not found"},
      {"text", "just some text that is long enough to have an offset at sixty-four", "MSDOS (MZ) header not found"},
      {"MZ without PE", pe_moved, "PE header not found"},
      {"PE offset past the end", far_pe, ""},
      {"cut in the headers", good.substr(0, 200), ""},
      {"cut in the version resource", good.substr(0, fixed_info + 6), ""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(0u, read_bytes("broken.dll", c.bytes, error)) << c.name;
    // An empty error gives npos here, so this also fails when nothing was logged.
    ASSERT_EQ(0u, error.find(failed_prefix)) << c.name << ": " << error;
    if (*c.error) {
      EXPECT_EQ(failed_prefix + c.error, error) << c.name;
    }
  }
}

TEST_F(EngineVersion, AbsentEngineIsNoError) {
  vx_test::root_capture_t log;
  EXPECT_EQ(0u, read_engine_version(dir() + "/none.dll"));
  // A regular file used as a directory fails with ENOTDIR instead of ENOENT, and must count as
  // absent too.
  EXPECT_EQ(0u, read_engine_version(good_ + "/below_a_file.dll"));
  EXPECT_EQ(2u, log.messages().size());
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Bases mgr] Engine not found, assuming that there are no bases"));
  EXPECT_FALSE(engine_file_exists(dir() + "/none.dll"));
  EXPECT_TRUE(engine_file_exists(good_));
}

TEST_F(EngineVersion, DirectoryOrFifoIsNotRead) {
  const std::string fifo = dir() + "/fifo.dll";
  // A blocking open of a FIFO for reading waits for a writer, and none exists here, so such an
  // open would hang the test.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {dir(), fifo}) {
    vx_test::root_capture_t log;
    EXPECT_EQ(0u, read_engine_version(path));
    EXPECT_TRUE(log.has(LL_ERROR, failed_prefix + "Not a regular file: " + path)) << path;
  }
}

}  // namespace engine_version_test
