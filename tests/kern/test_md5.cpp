/*
 * Drives the MD5 hash object along its whole life and compares it with fixed digests and with the
 * md5sum program. A hash takes update calls, is closed by final and is then read through
 * hex_digest or digest; init starts it over. One-piece hashing goes through md5_hex, which also
 * gives the expected value for stream input and a second opinion on the split-piece digests. The
 * HMAC tests at the end cover the keyed form, including its reuse for a second message.
 */
#include "kern/md5.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace md5_test {

// The digest text is copied into the returned string before h is destroyed, so callers never hold
// a pointer obtained from a dead hash object.
std::string md5_hex(const std::string& s) {
  md5_t h;
  h.update(s.size(), s.data());
  h.final();
  return h.hex_digest();
}

TEST(Md5, Rfc1321Suite) {
  struct {
    const char* in;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The input is a C string, so its length ends at the first zero byte; a message with zero bytes
  // inside cannot be added to this table.
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.hex) << '"' << c.in << '"';
}

// Lengths around the padding boundary, checked against an independent
// implementation (coreutils md5sum).
std::string md5sum_of(const std::string& data) {
  std::string out, err;
  // With no file argument md5sum reads standard input, which is where data goes.
  EXPECT_EQ(0, vx_test::run_program({"/usr/bin/md5sum"}, out, err, data)) << err;
  // md5sum prints 32 hex digits and then a file name. If the program printed nothing, substr(0,
  // 32) still gives an empty string, and the caller's comparison fails instead of throwing.
  return out.substr(0, 32);
}

TEST(Md5, PaddingBoundariesAndPiecesMatchMd5sum) {
  // MD5 padding needs at least 9 bytes, one marker and an 8-byte length: 55 + 9 = 64 still fits
  // one block, while 56 spills into a second one.
  for (size_t n : {55, 56, 63, 64, 65, 127, 128, 1000, 70001}) {
    std::string msg(n, '\0');
    // The bytes run 7, 138, 13 and so on, and repeat only after 256, so neighbouring 64-byte
    // blocks differ and a skipped or swapped block changes the digest.
    for (size_t i = 0; i < n; ++i) msg[i] = char(i * 131 + 7);
    std::string want = md5sum_of(msg);
    EXPECT_EQ(md5_hex(msg), want) << n;
    for (size_t piece : {1, 63, 64}) {
      md5_t h;
      // min trims the last piece: 65 bytes in pieces of 64 go in as 64 and 1. Pieces of 63 shift
      // against the block edge on every call, so partial blocks have to be carried over.
      for (size_t i = 0; i < n; i += piece) h.update(std::min(piece, n - i), msg.data() + i);
      h.final();
      EXPECT_EQ(std::string(h.hex_digest()), want) << n << " in pieces of " << piece;
    }
  }
}

TEST(Md5, StatesBeforeAndAfterFinal) {
  md5_t h;
  EXPECT_STREQ(h.hex_digest(), "");
  static const unsigned char zero[16] = {0};
  EXPECT_EQ(std::memcmp(h.digest(), zero, 16), 0);
  h.update(3, "abc");
  h.final();
  // The text is copied so that the later comparison has its own value and does not read the
  // object's current text on both sides.
  std::string hex = h.hex_digest();
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  const unsigned char* raw = h.digest();
  EXPECT_EQ(raw[0], 0x90);
  EXPECT_EQ(raw[15], 0x72);
  h.update(1, "x");  // ignored once final
  h.final();
  EXPECT_EQ(std::string(h.hex_digest()), hex);
  EXPECT_EQ(h.digest()[0], 0x90);
  // init reopens a finished object; final straight after it gives the digest of the empty message,
  // so nothing of "abc" may be left.
  h.init();
  EXPECT_STREQ(h.hex_digest(), "");
  h.final();
  EXPECT_STREQ(h.hex_digest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, CopyCarriesState) {
  md5_t a;
  a.update(3, "abc");
  // The copy is made in mid-message. Afterwards a goes on to "abcd" while b must still end as
  // "abc", which fails if the two share any running state.
  md5_t b(a);
  a.update(1, "d");
  a.final();
  b.final();
  EXPECT_STREQ(b.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(a.hex_digest(), "e2fc714c4727ee9395f324cd2e7f331f");
}

TEST(Md5, UpdateFromStream) {
  FILE* f = tmpfile();
  std::string data(5000, 'q');
  fwrite(data.data(), 1, data.size(), f);
  // Writing left the position at the end of the file; without the rewind the hash would find
  // nothing to read.
  rewind(f);
  md5_t h;
  if_hash_t::update_from_stream(h, f);
  h.final();
  fclose(f);
  EXPECT_EQ(std::string(h.hex_digest()), md5_hex(data));
}

// One update longer than the largest piece (4 GiB and more in real use) is
// fed in pieces; a small piece size shows the splitting at the cost of a few
// hundred bytes. Pieces that are not whole blocks carry partial blocks over.
// Digests from Python's hashlib over bytes i % 251.
TEST(Md5, UpdateLongerThanOnePiece) {
  struct {
    size_t piece, length;
    const char* hex;
  } cases[] = {
      {100, 305, "3fbd035b70579725cb10d7c5dc22f450"},
      {64, 319, "32cf5c0954447905fa8f90b68a633c67"},
      {1, 305, "3fbd035b70579725cb10d7c5dc22f450"},
  };
  for (const auto& c : cases) {
    std::string data(c.length, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    // The constructor argument sets the largest piece: 305 bytes with 100 are fed as 100, 100, 100
    // and 5, and 319 with 64 as four whole blocks and 63 bytes. The first and third rows share a
    // digest because the piece size must not affect the result.
    md5_t split(c.piece);
    split.update(data.size(), data.data());
    split.final();
    EXPECT_STREQ(split.hex_digest(), c.hex) << c.piece;
    EXPECT_EQ(md5_hex(data), c.hex);
  }
}

// RFC 2202 test cases for HMAC-MD5.
TEST(HmacMd5, Rfc2202) {
  // The 80-byte keys are longer than the 64-byte MD5 block, so HMAC replaces them by their digest
  // first; the shorter keys are used as they are.
  struct {
    std::string key, data, hex;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    hmac_md5_t h;
    h.set_key(c.key.data(), long(c.key.size()));
    EXPECT_STREQ(h.calc(c.data.data(), long(c.data.size())).hex_digest(), c.hex.c_str()) << c.data;
    // The keyed contexts survive, so a second calc gives the same answer.
    EXPECT_STREQ(h.calc(c.data.data(), long(c.data.size())).hex_digest(), c.hex.c_str());
  }
  hmac_md5_t z;
  // A length of -1 means a zero-terminated text: the digest equals that of the second table row,
  // where 4 and 28 are passed.
  z.set_key("Jefe", -1);
  EXPECT_STREQ(z.calc("what do ya want for nothing?", -1).hex_digest(),
               "750c783e6ab0b503eaa86e310a5db738");
}

}  // namespace md5_test
