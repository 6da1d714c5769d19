// The zlib and GOST traffic filters, with Python's zlib and the Python GOST
// reference producing or checking the bytes on the wire.
#include "net2/filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace filters_test {

// Feeds strings through the traffic filters as request queues and joins the returned pieces back
// into strings to compare them. Python's zlib inflates what the deflate filter wrote and
// compresses what the inflate filter reads, while the GOST stream is compared with a Python
// reference and then deciphered again. Binary data travels to and from Python as hex text. The
// filters keep stream state from one process call to the next, so an independent stream needs a
// new filter object and its pieces must go in wire order.
std::string hex_of(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Takes two digits per byte, so an odd last character is dropped and an empty string gives an
// empty result. std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// Runs a Python snippet with input on its standard input; its output with
// blanks at the end removed.
std::string python(const std::string& code, const std::string& input = std::string()) {
  std::string out, err;
  int rc = vx_test::run_program({"/usr/bin/python3", "-c", code}, out, err, input);
  // Records a failure with Python's error text and goes on, because gtest's ASSERT macros cannot
  // be used in a function that returns a value. The caller then works on whatever output there
  // was.
  EXPECT_EQ(0, rc) << err;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Joins the requests in queue order without consuming them. The borders between requests are lost
// here, so tests that care about them use count_of or walk the queue themselves.
std::string bytes_of(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

std::size_t count_of(const net2::request_queue& q) {
  std::size_t n = 0;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) ++n;
  return n;
}

// Callers pass temporaries such as plain.substr(5), which are gone before the request is read, so
// the request must hold bytes of its own.
net2::request_queue text_request(const std::string& s, const net2::request_queue::callback_t& cb = {}) {
  return net2::make_cloned_request(s.data(), s.size(), cb);
}

// Gives the reads to the one filter in order, each as a queue of its own, so state left by one
// read carries into the next. A filter error passes through to the caller and the output gathered
// so far is lost.
std::string inflate_all(net2::zlib_inflate_filter& f, const std::vector<std::string>& reads) {
  std::string out;
  for (const std::string& r : reads) {
    net2::request_queue q = text_request(r);
    out += bytes_of(f.process(q));
  }
  return out;
}

// A linear congruential generator with a fixed seed, so every run sees the same bytes. The
// unsigned product wraps by definition, and bits 16 to 23 are taken because the low bits of such a
// generator repeat after short periods.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(filters_test, deflate_output_is_plain_zlib_with_sync_flush_marks) {
  net2::zlib_deflate_filter f;
  EXPECT_STREQ("ZLIB deflation filter", f.name());
  net2::request_queue in = text_request("abc");
  std::string wire = bytes_of(f.process(in));
  // Without a callback zlib may hold everything back until the flush.
  std::string flushed = bytes_of(f.flush());
  // The header may come out of process or only out of flush, so the checks on the start of the
  // stream need both parts joined in this order.
  wire += flushed;
  ASSERT_GE(wire.size(), 2u);
  // The two header bytes read as one big-endian number must divide by 31: 0x789c is 30876, or 31 *
  // 996.
  EXPECT_EQ("789c", hex_of(wire.substr(0, 2)));
  ASSERT_GE(flushed.size(), 4u);
  // A sync flush ends with an empty stored block, whose length fields are these four bytes.
  EXPECT_EQ("0000ffff", hex_of(flushed.substr(flushed.size() - 4)));
  // decompressobj accepts a stream that was flushed but not finished; zlib.decompress would raise
  // over the missing end.
  EXPECT_EQ("abc", python("import sys,zlib; sys.stdout.write(zlib.decompressobj().decompress(bytes.fromhex(sys.stdin.read())).decode())",
                          hex_of(wire)));
}

TEST(filters_test, deflate_moves_the_callback_to_the_last_piece) {
  net2::zlib_deflate_filter f;
  int calls = 0;
  bool result = false;
  std::string data = noise(40000);  // incompressible: several pieces
  net2::request_queue in = text_request(data, [&](bool ok) { ++calls, result = ok; });
  net2::request_queue out = f.process(in);
  // The callback has left the input request, which is why clearing that queue further down must
  // not run it.
  EXPECT_FALSE(in.first()->has_callback());
  // 40000 bytes that do not shrink, cut into pieces of at most 8192, need at least five: four hold
  // only 32768.
  ASSERT_GE(count_of(out), 5u);
  for (net2::request_queue::request* r = out.first(); r; r = r->next()) {
    EXPECT_LE(r->const_buffer().size(), 8192u);
    EXPECT_EQ(r == out.last(), r->has_callback());
  }
  // The callback's piece ends the request's compressed bytes: all of the
  // data inflates without a flush.
  std::string wire = bytes_of(out);
  // Compares lengths, not contents: 40000 bytes give 80000 hex digits.
  EXPECT_EQ(hex_of(data).size(),
            python("import sys,zlib; sys.stdout.write(zlib.decompressobj().decompress(bytes.fromhex(sys.stdin.read())).hex())",
                   hex_of(wire)).size());
  in.clear();
  EXPECT_EQ(0, calls);
  // The flag set on the last piece is what the moved callback receives as ok when the queue is
  // released.
  out.last()->mark_as_send();
  out.clear();
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(result);
}

TEST(filters_test, inflate_gives_the_same_bytes_whatever_the_split) {
  std::string plain = "hello, hello, hello " + noise(300) + std::string(5000, 'x');
  std::string wire = unhex(python(
      "import sys,zlib; d=bytes.fromhex(sys.stdin.read()); c=zlib.compressobj(); "
      "sys.stdout.write((c.compress(d)+c.flush(zlib.Z_SYNC_FLUSH)).hex())",
      hex_of(plain)));
  // Both ends are included, so at cut 0 and at the full size one of the two reads is empty.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    net2::zlib_inflate_filter f;
    ASSERT_EQ(plain, inflate_all(f, {wire.substr(0, cut), wire.substr(cut)})) << "split at " << cut;
  }
  net2::zlib_inflate_filter f;
  EXPECT_STREQ("ZLIB inflation filter", f.name());
  // One byte is only half of the zlib header, so there can be no output yet.
  net2::request_queue head = text_request(wire.substr(0, 1));
  EXPECT_TRUE(f.process(head).empty());
  EXPECT_EQ(1u, count_of(head));  // the given queue is left as it was
}

TEST(filters_test, inflate_refuses_corrupt_and_trailing_input) {
  std::string wire = unhex(python("import zlib; print(zlib.compress(b'abcdefgh'*100).hex())"));
  struct case_t {
    const char* what;
    std::string bytes;
    const char* text;
  };
  std::string flipped = wire;
  // 0x78 becomes 0x79, and 0x799c is 31132, which leaves 8 when divided by 31, so the header check
  // fails.
  flipped[0] ^= 0x01;
  std::string bad_check = wire;
  // The stream ends with the checksum of the plain data, so the data itself still inflates and
  // only the final comparison fails.
  bad_check[bad_check.size() - 1] ^= 0x01;
  const case_t cases[] = {
      {"flipped header", flipped, "incorrect header check"},
      {"flipped checksum", bad_check, "incorrect data check"},
      {"byte after the end", wire + "x", "data after the end of the compressed stream"},
  };
  for (const case_t& c : cases) {
    net2::zlib_inflate_filter f;
    EXPECT_EQ(c.text, vx_test::error_of<net2::incoming_filter_error>([&] { inflate_all(f, {c.bytes}); })) << c.what;
  }
  // A read that starts after the stream's end is refused as well.
  net2::zlib_inflate_filter f;
  // Reads the whole stream, 8 * 100 bytes, and leaves this filter at the stream's end for the next
  // line.
  EXPECT_EQ(std::string(800, 'a').size(), inflate_all(f, {wire}).size());
  EXPECT_THROW(inflate_all(f, {"y"}), net2::incoming_filter_error);
}

TEST(filters_test, gost_cipher_stream_matches_the_reference_across_request_boundaries) {
  // The reference picks the synchro, sends it enciphered with the key
  // (digest of the text) and enciphers 16 bytes in cipher feedback.
  std::string dir = std::string(VEXIL_TEST_SOURCE_DIR) + "/../testbed";
  std::string ref = python(
      "import sys; sys.path.insert(0, '" + dir + "'); import gost_ref as g\n"
      "sb = g.CRYPTOPRO_SBOX\n"
      "key = g.words(bytes.fromhex(g.gost_hash(sb, b'pass word')))\n"
      "s = 0x0123456789abcdef\n"
      "pair = g.encrypt(sb, key, s)\n"
      "plain = bytes(range(1, 17)); out = b''\n"
      "for i in range(0, 16, 8):\n"
      "    gamma = g.encrypt(sb, key, s).to_bytes(8, 'little')\n"
      "    c = bytes(a ^ b for a, b in zip(plain[i:i+8], gamma)); out += c\n"
      "    s = int.from_bytes(c, 'little')\n"
      "print(pair & 0xffffffff, pair >> 32, out.hex())\n");
  std::istringstream fields(ref);
  unsigned int pair[2];
  std::string expected;
  fields >> pair[0] >> pair[1] >> expected;
  // Also stops the test when Python failed or its output did not parse. Sixteen bytes make 32 hex
  // digits.
  ASSERT_EQ(32u, expected.size()) << ref;

  std::string plain;
  for (int i = 1; i <= 16; ++i) plain += static_cast<char>(i);
  unsigned int p1[2] = {pair[0], pair[1]}, p2[2] = {pair[0], pair[1]};
  // The explicit length 17 keeps the zero byte and the word after it in the string. The result can
  // match the reference, which hashes only "pass word", only if the key ends at the first zero
  // byte.
  net2::gost_encrypt_filter enc(std::string("pass word\0ignored", 17), p1, false);
  net2::gost_decrypt_filter dec("pass word", p2, false);
  EXPECT_STREQ("GOST encryption filter", enc.name());
  EXPECT_STREQ("GOST decryption filter", dec.name());

  int calls = 0;
  // The requests hold 5 and 11 bytes while the cipher works in blocks of 8, so the first block
  // spans both and the gamma must carry on across the border.
  net2::request_queue in = text_request(plain.substr(0, 5), [&](bool) { ++calls; });
  in.append(text_request(plain.substr(5)));
  net2::request_queue out = enc.process(in);
  EXPECT_EQ(expected, hex_of(bytes_of(out)));
  EXPECT_EQ(plain, bytes_of(in));  // the given queue keeps its bytes and callback
  EXPECT_TRUE(in.first()->has_callback());
  EXPECT_FALSE(out.first()->has_callback());
  EXPECT_TRUE(enc.flush().empty());
  EXPECT_EQ(0, calls);

  std::string wire = bytes_of(out), back;
  std::size_t at = 0;
  // Cuts the 16 bytes at 3 and 10, neither a block border, so the decipher side must also keep its
  // place inside a block.
  for (std::size_t n : {3, 7, 6}) {
    net2::request_queue q = text_request(wire.substr(at, n));
    back += bytes_of(dec.process(q));
    // Unlike the encrypt filter, this one takes the requests out of the given queue.
    EXPECT_TRUE(q.empty());
    at += n;
  }
  EXPECT_EQ(plain, back);
}

TEST(filters_test, gost_synchro_sent_enciphered_is_the_same_on_both_sides) {
  unsigned int pair[2] = {0, 0};
  net2::gost_encrypt_filter sender("k", pair, true);  // random synchro, pair receives it
  // Must come after the sender is built, since its constructor fills pair with the synchro the
  // receiver needs.
  unsigned int copy[2] = {pair[0], pair[1]};
  net2::gost_decrypt_filter receiver("k", copy, false);
  std::string text = noise(100);
  net2::request_queue in = text_request(text);
  net2::request_queue wire = sender.process(in);
  // Without this check two filters that changed nothing would pass the test.
  EXPECT_NE(text, bytes_of(wire));
  EXPECT_EQ(text, bytes_of(receiver.process(wire)));
}

}  // namespace filters_test
