// Key files and signed files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kern/exceptions.h"
#include "kern/file_io.h"
#include "kern/gost_sign.h"
#include "tests/support/support.h"

namespace gost_keys_test {

class GostKeyFiles : public vx_test::temp_dir_test_t {
 protected:
  GostKeyFiles() : temp_dir_test_t("gost_keys_") {}

  // Expects load_pub_buf to fail with the key family's text.
  static void expect_key_error(const std::string& text, const char* message) {
    gost_signature_t s;
    try {
      s.load_pub_buf(text.data(), text.size());
      ADD_FAILURE() << "accepted: " << text;
    } catch (gost_key_exception_shell_t& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
};

void make_key(gost_signature_t& k) { k.create_key(); }


TEST_F(GostKeyFiles, PublicKeyRoundTripsPlainAndGzip) {
  gost_signature_t key;
  make_key(key);
  const std::string p = path("sub/dir/server.pub");  // missing directories are created
  key.save_pub(p.c_str());
  std::string text;
  key.pub_as_string(text);
  const std::string file = vx_test::read_file(p);
  EXPECT_EQ(file, text);
  EXPECT_EQ(file.size(), std::strlen("; Vexil (R) Public key file\n; Do not edit!\n") + 166 + 13);
  EXPECT_EQ(file.rfind("; Vexil (R) Public key file\n; Do not edit!\n", 0), 0u);
  EXPECT_EQ(file.substr(file.size() - 13), "\n; ***EOF***\n");
  // Word 0 first, each word "%08x".
  char w0[9];
  std::snprintf(w0, sizeof w0, "%08x", key.X[0]);
  EXPECT_EQ(file.substr(file.find('\n', 50) + 1, 8), w0);

  const std::string gz = path("server.pub.gz");
  file_io_t::save(gz.c_str(), lstr_t(text), file_io_t::SAVE_GZIP);
  ASSERT_NE(vx_test::read_file(gz), text);
  for (const std::string& f : {p, gz}) {
    gost_signature_t loaded;
    loaded.state = 5;
    loaded.load_pub(f.c_str());
    EXPECT_STREQ(loaded.id, key.id);
    EXPECT_EQ(0, std::memcmp(loaded.X, key.X, 32));
    EXPECT_EQ(0, std::memcmp(loaded.Y, key.Y, 32));
    EXPECT_EQ(loaded.state, 0);
  }
}

// A gzip of megabytes of zeros as the key file is refused as too big once
// the inflated text passes any valid key's size.
TEST_F(GostKeyFiles, HugeInflatedKeyFileIsRefusedEarly) {
  const std::string bomb = path("bomb.pub");
  file_io_t::save(bomb.c_str(), lstr_t(std::string(4 << 20, '\0')), file_io_t::SAVE_GZIP);
  gost_signature_t s;
  try {
    s.load_pub(bomb.c_str());
    ADD_FAILURE() << "accepted";
  } catch (io_error_exception_shell_t& e) {
    EXPECT_NE(std::string(e.what()).find("is too big"), std::string::npos) << e.what();
  }
}

TEST_F(GostKeyFiles, PublicKeyTextIsExact) {
  gost_signature_t key;
  make_key(key);
  std::string text;
  key.pub_as_string(text);
  expect_key_error(text + "\n", "invalid public key");        // trailing newline
  expect_key_error(text.substr(1), "invalid public key");       // one byte short
  expect_key_error("", "invalid public key");
  std::string crlf = text;
  crlf.insert(crlf.find("\n; Do not"), "\r");
  expect_key_error(crlf, "invalid public key");
  const size_t id_at = std::strlen("; Vexil (R) Public key file\n; Do not edit!\n");
  std::string bad_sep = text;
  bad_sep[id_at + 36] = ' ';
  expect_key_error(bad_sep, "invalid public key");
  std::string bad_sep2 = text;
  bad_sep2[id_at + 36 + 65] = ' ';
  expect_key_error(bad_sep2, "invalid public key");
  std::string bad_head = text;
  bad_head[2] = 'v';
  expect_key_error(bad_head, "invalid public key");
  std::string bad_end = text;
  bad_end[bad_end.size() - 3] = 'e';
  expect_key_error(bad_end, "invalid public key");

  // A file written from a key whose id is not 36 characters does not load.
  gost_signature_t short_id;
  make_key(short_id);
  short_id.id[20] = '\0';
  std::string st;
  short_id.pub_as_string(st);
  expect_key_error(st, "invalid public key");

  // Digits of either case load; any other character is a number error.
  std::string upper = text;
  for (size_t i = id_at + 37; i < upper.size() - 13; ++i)
    if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = char(upper[i] - 32);
  gost_signature_t u;
  u.load_pub_buf(upper.data(), upper.size());
  EXPECT_EQ(0, std::memcmp(u.X, key.X, 32));
  EXPECT_EQ(0, std::memcmp(u.Y, key.Y, 32));
  std::string bad_digit = text;
  bad_digit[id_at + 37 + 5] = 'g';
  gost_signature_t b;
  EXPECT_THROW(b.load_pub_buf(bad_digit.data(), bad_digit.size()), number_format_exception_shell_t);

  // A group holding a NUL is cut there.
  std::string nul = text;
  nul.replace(id_at + 37, 8, std::string("12\0\0\0\0\0\0", 8));
  gost_signature_t n;
  n.load_pub_buf(nul.data(), nul.size());
  EXPECT_EQ(n.X[0], 0x12u);
  // ... and one that starts with it is an empty number.
  nul.replace(id_at + 37, 8, std::string(8, '\0'));
  try {
    n.load_pub_buf(nul.data(), nul.size());
    ADD_FAILURE() << "empty group accepted";
  } catch (number_format_exception_shell_t& e) {
    EXPECT_STREQ("scanned number empty", e.what());
  }
}

TEST_F(GostKeyFiles, PublicKeyFileWithOneChangedByteIsRefused) {
  gost_signature_t key;
  make_key(key);
  const std::string p = path("k.pub");
  key.save_pub(p.c_str());
  std::string text = vx_test::read_file(p);
  vx_test::write_file(p, text + "\n");
  gost_signature_t s;
  try {
    s.load_pub(p.c_str());
    FAIL() << "accepted";
  } catch (gost_key_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "invalid public key");
  }
  EXPECT_THROW(s.load_pub(path("missing.pub").c_str()), d_exception_t_shell_t);
}

TEST_F(GostKeyFiles, PrivateKeyFilesWithAndWithoutThePublicPoint) {
  gost_signature_t key;
  make_key(key);
  const std::string full = path("keys/full.pri");
  key.save_pri(full.c_str(), false);
  struct stat st;
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string hdr = "; Vexil (R) Private key file\n; Do not edit!\n";
  EXPECT_EQ(vx_test::read_file(full).size(), hdr.size() + 231 + 13);

  gost_signature_t loaded;
  loaded.load_pri(full.c_str());
  EXPECT_EQ(loaded.state, 2);
  EXPECT_STREQ(loaded.id, key.id);
  EXPECT_EQ(0, std::memcmp(loaded.D, key.D, 32));
  EXPECT_EQ(0, std::memcmp(loaded.X, key.X, 32));
  EXPECT_EQ(0, std::memcmp(loaded.Y, key.Y, 32));

  // D only: state 1, and written again it stays D only.
  key.state = 1;
  const std::string donly = path("donly.pri.gz");
  key.save_pri(donly.c_str(), true);
  gost_signature_t d;
  d.load_pri(donly.c_str());
  EXPECT_EQ(d.state, 1);
  EXPECT_EQ(0, std::memcmp(d.D, key.D, 32));
  std::string again;
  d.pri_as_string(again);
  EXPECT_EQ(again.size(), hdr.size() + 101 + 13);

  // Signing with the loaded key verifies with the public key.
  unsigned int h[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8], s[8];
  d.sign(h, r, s);
  gost_signature_t pub(loaded.X, loaded.Y);
  EXPECT_EQ(pub.check(h, r, s), 0);

  std::string text = vx_test::read_file(full);
  vx_test::write_file(full, text.substr(0, text.size() - 1));
  try {
    loaded.load_pri(full.c_str());
    FAIL() << "accepted";
  } catch (gost_key_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "invalid private key size");
  }
  text[hdr.size() + 36] = 'x';
  vx_test::write_file(full, text);
  try {
    loaded.load_pri(full.c_str());
    FAIL() << "accepted";
  } catch (gost_key_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "invalid private key");
  }
}

TEST(GostKeyText, WordsAsTextAndBack) {
  const unsigned int w[8] = {0x1, 0xabcdef01, 0, 0xffffffff, 2, 3, 4, 0x80000000};
  std::string s;
  gost_signature_t::unsigned_arr8_as_string(w, s);
  EXPECT_EQ(s, "00000001abcdef0100000000ffffffff00000002000000030000000480000000");
  unsigned int back[8];
  gost_signature_t::unsigned_arr8_from_string(back, s.data(), 64);
  EXPECT_EQ(0, std::memcmp(back, w, 32));
  try {
    gost_signature_t::unsigned_arr8_from_string(back, s.data(), 63);
    FAIL() << "accepted";
  } catch (gost_key_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "string length is 63, expected 64");
  }
}

// A key word is eight hex digits and nothing else: what the number parser
// would also take (blanks, a sign, a prefix) is refused with its message.
TEST(GostKeyText, WordsWithOtherCharactersAreNumberErrors) {
  const struct {
    const char* word;
    const char* message;
  } cases[] = {
      {"1234567g", "invalid symbol \\x67 in scanned number \"1234567g\" at position #8"},
      {"-0000001", "invalid symbol \\x2D in scanned number \"-0000001\" at position #1"},
      {" 1234567", "invalid symbol \\x20 in scanned number \" 1234567\" at position #1"},
      {"+1234567", "invalid symbol \\x2B in scanned number \"+1234567\" at position #1"},
      {"0x123456", "invalid symbol \\x78 in scanned number \"0x123456\" at position #2"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(56, '0') + c.word;
    unsigned int words[8];
    try {
      gost_signature_t::unsigned_arr8_from_string(words, text.data(), 64);
      ADD_FAILURE() << c.word << " accepted";
    } catch (number_format_exception_shell_t& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
  const std::string mixed = "0000000000000000000000000000000000000000000000000000000000AbCdEf";
  unsigned int words[8];
  gost_signature_t::unsigned_arr8_from_string(words, mixed.data(), 64);
  EXPECT_EQ(0xabcdefu, words[7]);
}

TEST_F(GostKeyFiles, SignedFileChecksAndEachDamageGivesItsCode) {
  gost_signature_t key;
  make_key(key);
  const std::string p = path("data.bin");
  std::string content;
  for (int i = 0; i < 1000; ++i) content += char(i * 7);
  vx_test::write_file(p, content);
  EXPECT_GE(key.sign_file(p.c_str()), 1u);
  const std::string signed_text = vx_test::read_file(p);
  ASSERT_EQ(signed_text.size(), content.size() + 108);
  EXPECT_EQ(signed_text.substr(0, content.size()), content);
  const std::string trailer = signed_text.substr(content.size());
  EXPECT_EQ(trailer.substr(0, 4), "TSOG");
  EXPECT_EQ(trailer.substr(100), std::string("\x01\x01\x01\x01GOST", 8));

  gost_signature_t pub(key.X, key.Y);
  EXPECT_EQ(pub.check_file(p.c_str()), 0);
  EXPECT_EQ(0, std::memcmp(pub.R, key.R, 32));
  EXPECT_EQ(0, std::memcmp(pub.S, key.S, 32));
  // The trailer's hash field is H big-endian: word 7 first.
  EXPECT_EQ((unsigned char)trailer[68], key.H[7] >> 24);
  EXPECT_EQ((unsigned char)trailer[99], key.H[0] & 0xff);

  struct {
    size_t offset;  // from the start of the file
    int expect;
  } cases[] = {
      {0, 2},                          // content
      {content.size() - 1, 2},         // last content byte
      {content.size() + 0, 1},         // leading T of TSOG (the hash is compared first)
      {content.size() + 4 + 31, 3},    // S
      {content.size() + 36 + 5, 3},    // R
      {content.size() + 68 + 3, 2},    // stored hash
      {content.size() + 101, 1},       // 01 01 01 01
      {content.size() + 107, 1},       // GOST
  };
  for (const auto& c : cases) {
    std::string d = signed_text;
    d[c.offset] = char(d[c.offset] ^ 0x20);
    vx_test::write_file(p, d);
    EXPECT_EQ(pub.check_file(p.c_str()), c.expect) << c.offset;
    EXPECT_EQ(pub.check_file(d.data(), d.size()), c.expect) << c.offset;
  }
  EXPECT_EQ(pub.check_file(signed_text.data(), signed_text.size()), 0);
  EXPECT_EQ(pub.check_file(signed_text.data() + signed_text.size() - 107, 107), 1);
  vx_test::write_file(p, "");
  EXPECT_EQ(pub.check_file(p.c_str()), 1);
  // An empty file signs too: the trailer alone covers no content.
  EXPECT_GE(key.sign_file(p.c_str()), 1u);
  EXPECT_EQ(pub.check_file(p.c_str()), 0);
  // Another key's signature is bad.
  gost_signature_t other;
  make_key(other);
  gost_signature_t other_pub(other.X, other.Y);
  EXPECT_EQ(other_pub.check_file(p.c_str()), 3);
}

}  // namespace gost_keys_test
