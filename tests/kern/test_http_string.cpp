/*
 * Checks a writer that collects an HTTP body as text, taking positioned pieces through buf_get and
 * buf_free, and that inflates zlib data in place with unpack. The positioning test carries one
 * writer through successive states, so its steps depend on their order.
 */
#include "kern/http_string.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kern/exceptions.h"

namespace http_string_test {

std::string deflated(const std::string& plain) {
  // n goes in as the buffer's capacity and comes back as the compressed length, hence the resize
  // afterwards.
  uLongf n = compressBound(plain.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
                9) != Z_OK)
    return std::string();
  out.resize(n);
  return out;
}

}  // namespace http_string_test

TEST(HttpStringWriter, PositionsAndPieces) {
  net_n::http_string_writer_t w;
  EXPECT_TRUE(w.only_ok_body);
  w.restart_at(static_cast<std::size_t>(-1));
  EXPECT_EQ(w.restart_pos, 0u);  // empty text

  w.written = 0;
  w.set_pos(0);
  lstr_t b = w.buf_get(10);
  ASSERT_EQ(b.size(), 10u);
  std::memcpy(const_cast<char*>(b.data()), "0123456789", 10);
  w.buf_free(b);
  w.complete();
  EXPECT_EQ(w.str(), "0123456789");
  w.restart_at(static_cast<std::size_t>(-1));
  // The largest offset is pulled back to the last byte held, so 10 bytes give 9.
  EXPECT_EQ(w.restart_pos, 9u);

  lstr_t none = w.buf_get(0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.data(), w.str().data() + 10);
  EXPECT_EQ(w.str(), "0123456789");

  // A piece filled only in part keeps only what was handed back.
  lstr_t big = w.buf_get(5);
  w.buf_free(lstr_t(2, big.data()));
  EXPECT_EQ(w.str().size(), 12u);

  // A later body from position 4 replaces the rest.
  w.written = 0;
  w.set_pos(4);
  EXPECT_EQ(w.str(), "0123");
  w.written = 0;
  // Going past the 4 bytes held pads with two NULs; the expected string needs its explicit length
  // to include them.
  w.set_pos(6);
  EXPECT_EQ(w.str(), std::string("0123\0\0", 6));
}

TEST(HttpStringWriter, UnpacksZlibBodies) {
  net_n::http_string_writer_t w;
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + "\n";
  w.text = http_string_test::deflated(plain);
  w.unpack();
  EXPECT_EQ(w.str(), plain);

  w.text = "not zlib at all";
  EXPECT_THROW(w.unpack(), io_error_exception_shell_t);
}

TEST(HttpStringWriter, UnpackStopsAtTheCap) {
  // Zeros deflate about a thousandfold: a small body, a huge expansion.
  net_n::http_string_writer_t w;
  w.text = http_string_test::deflated(std::string(net_n::http_string_writer_t::unpack_limit + 4096, '\0'));
  ASSERT_LT(w.text.size(), 100000u);
  try {
    w.unpack();
    FAIL();
  } catch (compress_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "unpacked body exceeds 67108864 bytes");
  }

  // The writer that has just thrown is reused, and 1048576 bytes fit under the cap.
  w.text = http_string_test::deflated(std::string(1 << 20, 'x'));
  w.unpack();
  EXPECT_EQ(w.str().size(), 1u << 20);
}
