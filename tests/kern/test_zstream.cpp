/*
 * Checks z_stream_t as a translator of zlib return codes into exceptions and as a working
 * compressor. A table of codes goes through check_text, which turns the outcome of
 * z_stream_t::check into one comparable string. The stream tests set the zlib buffer fields by
 * hand, first for a full round trip and then for bad input, whose return code, message and
 * counters are passed on to check.
 */
#include "kern/zstream.h"

#include <gtest/gtest.h>

#include <string>

#include "kern/exceptions.h"

namespace zstream_test {

using base_n::z_stream_t;

// Returns "<family>: <text>" of what check raises.
std::string check_text(int code, const char* name, const char* msg, d_uint32_t given,
                       d_uint32_t avail) {
  // The prefix records which of the three types was thrown; any other type leaves this function
  // and fails the test.
  try {
    z_stream_t::check(code, name, msg, given, avail);
  } catch (zstream_error_exception_shell_t& e) {
    return std::string("zstream: ") + e.what();
  } catch (compress_exception_shell_t& e) {
    return std::string("compress: ") + e.what();
  } catch (BUG_exception_shell_t& e) {
    return std::string("BUG: ") + e.what();
  }
  return "none";
}

TEST(ZStreamCheck, CodesAndSuffixes) {
  struct {
    int code;
    const char* name;
    const char* msg;
    // The expected position is given - avail, the input already used up: 5 and 3 give #2, 4 and 4
    // give #0. Rows with avail above given, such as 0 and 1, expect no position, where an unsigned
    // difference would wrap.
    d_uint32_t given, avail;
    std::string want;
  } cases[] = {
      {Z_OK, "inflate", "x", 5, 3, "none"},
      {Z_DATA_ERROR, "inflate", nullptr, 0, 1, "zstream: inflate data stream error"},
      {Z_BUF_ERROR, "deflate", nullptr, 10, 0, "compress: no deflate progress is possible (position #10)"},
      {7, "inflate", "x", 4, 4, "zstream: unknown inflate init return code 7 (x, position #0)"},
      {Z_DATA_ERROR, "inflate", "incorrect header check", 5, 3,
       "zstream: inflate data stream error (incorrect header check, position #2)"},
      {Z_STREAM_END, "deflate", "m", 0, 1, "zstream: deflate stream end (m)"},
      {Z_NEED_DICT, "inflate", nullptr, 2, 1, "zstream: inflate stream needs dictionary (position #1)"},
      {Z_STREAM_ERROR, "deflate", nullptr, 0, 0, "zstream: deflate stream state is inconsistent (position #0)"},
      {Z_MEM_ERROR, "inflate", nullptr, 0, 1, "compress: no enough memory for inflate init"},
      {Z_VERSION_ERROR, "deflate", nullptr, 0, 1, "BUG: deflate invalid library version"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_text(c.code, c.name, c.msg, c.given, c.avail), c.want) << c.code;

  // Set right before the call, because the expected text for Z_ERRNO is built from errno and other
  // library calls may change it.
  errno = ENOSPC;
  EXPECT_EQ(check_text(Z_ERRNO, "deflate", nullptr, 0, 1),
            "compress: deflate filesystem error, No space left on device (errno=28)");
}

TEST(ZStream, RoundTrip) {
  z_stream_t d(true), i(false);
  EXPECT_EQ(d.given, 0u);
  EXPECT_STREQ(d.name, "deflate");
  EXPECT_TRUE(d.deflating);
  EXPECT_STREQ(i.name, "inflate");
  EXPECT_FALSE(i.deflating);

  std::string text;
  for (int k = 0; k < 2000; ++k) text += "line " + std::to_string(k) + "\n";
  std::string packed(text.size() + 1024, '\0');
  d.next_in = reinterpret_cast<Bytef*>(&text[0]);
  d.avail_in = static_cast<uInt>(text.size());
  d.given += static_cast<d_uint32_t>(text.size());
  d.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  d.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(d.deflate(Z_FINISH), Z_STREAM_END);
  // avail_out is the room left over, so this cuts the buffer to the packed bytes; the size check
  // and the inflate input below rely on it.
  packed.resize(packed.size() - d.avail_out);

  // Level 9: the same size as zlib's compress2 at level 9.
  std::string ref(compressBound(text.size()), '\0');
  // Holds the buffer's capacity on entry and the packed length after compress2 returns.
  uLongf ref_len = ref.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&ref[0]), &ref_len,
                      reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
            Z_OK);
  EXPECT_EQ(packed.size(), ref_len);

  std::string back(text.size(), '\0');
  i.next_in = reinterpret_cast<Bytef*>(&packed[0]);
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(&back[0]);
  i.avail_out = static_cast<uInt>(back.size());
  ASSERT_EQ(i.inflate(Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(back, text);
}

// A corrupted stream's error carries zlib's own message and the position.
TEST(ZStream, CorruptedInputCarriesZlibMessage) {
  z_stream_t i(false);
  // A zlib header's first two bytes, read as a big-endian number, must divide by 31; "he" is
  // 0x6865 = 26725, which leaves 3.
  std::string junk = "hello";
  char out[64];
  i.next_in = reinterpret_cast<Bytef*>(&junk[0]);
  i.avail_in = 5;
  // Has to match the starting avail_in, or the position worked out after the call would be off.
  i.given = 5;
  i.next_out = reinterpret_cast<Bytef*>(out);
  i.avail_out = sizeof out;
  int rc = i.inflate(Z_NO_FLUSH);
  ASSERT_EQ(rc, Z_DATA_ERROR);
  try {
    z_stream_t::check(rc, i.name, i.msg, i.given, i.avail_in);
    // Reached only if check returns without throwing.
    FAIL();
  } catch (zstream_error_exception_shell_t& e) {
    EXPECT_EQ(std::string(e.what()), "inflate data stream error (incorrect header check, position #" +
                                          std::to_string(5 - i.avail_in) + ")");
  }
}

}  // namespace zstream_test
