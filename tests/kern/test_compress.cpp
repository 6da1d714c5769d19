// Stream compressors, checked against Python's zlib as an independent
// implementation of the format.
#include "kern/compress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "tests/support/support.h"

namespace compress_test {

// The requests keep the order of parts and share one tag; a test that needs different tags fills
// its queue by hand.
base_n::msg_queue_t queue_of(const std::vector<std::string>& parts, int tag = 0) {
  base_n::msg_queue_t q;
  for (const std::string& p : parts) q.push(new base_n::req_t(lstr_t(p), base_n::req_t::c_copy, tag));
  return q;
}

// A copy of one output request, usable after the request itself is gone.
struct piece_t {
  std::string bytes;
  int tag;
};

// Takes ownership of each popped message and copies its text before the request is deleted at the
// end of the pass. The queue must hold req_t messages only, because the result of the cast is used
// without a check.
std::vector<piece_t> drain(base_n::msg_queue_t q) {
  std::vector<piece_t> out;
  while (base_n::msg_t* m = q.pop()) {
    std::unique_ptr<base_n::req_t> r(dynamic_cast<base_n::req_t*>(m));
    out.push_back({r->text().str(), r->tag});
  }
  return out;
}

// Where one output buffer ends and the next begins has no meaning in the stream, so contents are
// compared after joining.
std::string joined(const std::vector<piece_t>& v) {
  std::string s;
  for (const piece_t& p : v) s += p.bytes;
  return s;
}

// Bytes that compress only a little: a linear congruential sequence.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    // The arithmetic wraps modulo 2^32. The byte is taken from bit 16 upwards because the low bits
    // of such a sequence repeat after very few steps. The start value is fixed, so two calls with
    // the same n return the same bytes.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class compress_fixture_t : public vx_test::temp_dir_test_t {
 protected:
  compress_fixture_t() : temp_dir_test_t("vxcompress") {}

  // Runs a Python script on files in the scratch directory; its standard
  // output is returned.
  std::string python(const std::string& script) {
    // The script is stored beside the data files, which lets it find them through the directory of
    // its own __file__.
    put("script.py", script);
    std::string out, err;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(vx_test::run_program({"/usr/bin/python3", path("script.py")}, out, err), 0) << err;
    return out;
  }
};

}  // namespace compress_test

using compress_test::compress_fixture_t;

TEST(Compress, EmptyRequestsGiveNothing) {
  std::unique_ptr<net_n::if_compressor_t> c(net_n::if_compressor_t::create(0));
  // Nonzero start values show that a call with nothing to compress leaves both counters as they
  // were.
  std::size_t produced = 5, consumed = 7;
  base_n::msg_queue_t in = compress_test::queue_of({"", ""});
  // A plain message that is not a request must be passed over as well.
  in.push(new base_n::msg_t);
  base_n::msg_queue_t out = c->compress(std::move(in), &produced, &consumed);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(produced, 5u);
  EXPECT_EQ(consumed, 7u);
}

TEST(Compress, OutputBuffersAreSizedFromTheInput) {
  std::unique_ptr<net_n::if_compressor_t> c(net_n::if_compressor_t::create(0));
  // The buffers' full size shows before the last one is cut to what zlib
  // wrote: the noise does not shrink, so every buffer but the last is full.
  std::size_t produced = 0, consumed = 0;
  std::vector<compress_test::piece_t> small = compress_test::drain(
      c->compress(compress_test::queue_of({"aaaaaaaaaa"}), &produced, &consumed));
  ASSERT_EQ(small.size(), 1u);
  // Two of the 12 bytes are the zlib header and the last four are the 00 00 ff ff that ends a sync
  // flush, which leaves six for the deflated data.
  EXPECT_EQ(small[0].bytes.size(), 12u);
  EXPECT_EQ(consumed, 10u);
  // Ten digits deflate to more than 16 bytes: one full 16-byte buffer and the rest.
  std::unique_ptr<net_n::if_compressor_t> c2(net_n::if_compressor_t::create(0));
  small = compress_test::drain(c2->compress(compress_test::queue_of({"0123456789"}), nullptr, nullptr));
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0].bytes.size(), 16u);
  EXPECT_LT(small[1].bytes.size(), 16u);

  std::unique_ptr<net_n::if_compressor_t> big(net_n::if_compressor_t::create(4096));
  produced = consumed = 0;
  std::vector<compress_test::piece_t> pieces = compress_test::drain(
      big->compress(compress_test::queue_of({compress_test::noise(100000)}), &produced, &consumed));
  ASSERT_GT(pieces.size(), 2u);
  // The condition i + 1 < size() leaves out the last piece, which is cut to the bytes written, and
  // does not wrap around if there are no pieces.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].bytes.size(), 4608u);
  EXPECT_EQ(consumed, 100000u);
  EXPECT_EQ(produced, compress_test::joined(pieces).size());

  // Expanding a total above the expansion buffer: full pieces, then the rest.
  std::unique_ptr<net_n::if_compressor_t> ex(net_n::if_compressor_t::create(4096));
  std::vector<compress_test::piece_t> back = compress_test::drain(
      ex->expand(compress_test::queue_of({compress_test::joined(pieces)}), nullptr, nullptr));
  ASSERT_GT(back.size(), 1u);
  for (std::size_t i = 0; i + 1 < back.size(); ++i) EXPECT_EQ(back[i].bytes.size(), 4608u);
  EXPECT_EQ(compress_test::joined(back), compress_test::noise(100000));
}

TEST(Compress, OutputCarriesTheTagOfTheRequestBeingFed) {
  std::unique_ptr<net_n::if_compressor_t> c(net_n::if_compressor_t::create(4096));
  base_n::msg_queue_t in;
  // b is a shifted by three bytes, so deflate can match it against a and it adds little output.
  // The noise in a does not shrink and fills the first buffers by itself.
  const std::string a = compress_test::noise(10000), b = compress_test::noise(10000).substr(3);
  in.push(new base_n::req_t(lstr_t(a), base_n::req_t::c_copy, 11));
  in.push(new base_n::req_t(lstr_t(b), base_n::req_t::c_copy, 22));
  std::vector<compress_test::piece_t> out = compress_test::drain(c->compress(std::move(in), nullptr, nullptr));
  ASSERT_GE(out.size(), 3u);
  // Only the two ends are checked. zlib holds back output while it reads, so a piece in between
  // can contain data of both requests.
  EXPECT_EQ(out.front().tag, 11);
  EXPECT_EQ(out.back().tag, 22);
}

// One compressor serves the three calls, so only the first output starts with a zlib header and
// the later ones rely on the earlier text. The 30000 noise bytes stay within deflate's 32 KiB
// window, so the third call can still refer back to the first.
TEST_F(compress_fixture_t, EachCallEndsOnASyncFlushThatZlibReads) {
  std::unique_ptr<net_n::if_compressor_t> c(net_n::if_compressor_t::create(4096));
  const std::vector<std::string> calls = {"first call text ", compress_test::noise(30000),
                                          "third, repeating first call text "};
  for (std::size_t i = 0; i < calls.size(); ++i)
    put("c" + std::to_string(i), compress_test::joined(compress_test::drain(
                                     c->compress(compress_test::queue_of({calls[i]}), nullptr, nullptr))));
  // Each call's output must inflate completely on its own, in turn.
  const std::string out = python(
      "import zlib, sys, os\n"
      "d = zlib.decompressobj()\n"
      "base = os.path.dirname(sys.argv[0]) if len(sys.argv) > 1 else os.path.dirname(__file__)\n"
      "for i in range(3):\n"
      "    data = open(os.path.join(base, 'c%d' % i), 'rb').read()\n"
      "    got = d.decompress(data)\n"
      "    open(os.path.join(base, 'p%d' % i), 'wb').write(got)\n"
      "print('ok')\n");
  EXPECT_EQ(out, "ok\n");
  // Comparing call by call shows that no text was held back until the next call; comparing only
  // the joined text would hide a missing flush.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(get(path("p" + std::to_string(i))), calls[i]);
}

// The opposite direction: Python writes one stream in three flushed parts and a single expander
// reads them in order, keeping its state between calls. The second text contains each byte value,
// zero included, so a text cut at a NUL would show.
TEST_F(compress_fixture_t, ExpandsZlibSyncFlushedPiecesCallByCall) {
  const std::string out = python(
      "import zlib, os\n"
      "base = os.path.dirname(__file__)\n"
      "c = zlib.compressobj(9)\n"
      "texts = [b'alpha ' * 50, bytes(range(256)) * 40, b'omega']\n"
      "for i, t in enumerate(texts):\n"
      "    open(os.path.join(base, 'z%d' % i), 'wb').write(c.compress(t) + c.flush(zlib.Z_SYNC_FLUSH))\n"
      "    open(os.path.join(base, 't%d' % i), 'wb').write(t)\n"
      "print('ok')\n");
  // Fatal, because the loop below reads the files the script writes.
  ASSERT_EQ(out, "ok\n");
  std::unique_ptr<net_n::if_compressor_t> c(net_n::if_compressor_t::create(0));
  for (int i = 0; i < 3; ++i) {
    std::size_t produced = 0, consumed = 0;
    const std::string z = get(path("z" + std::to_string(i)));
    std::string back = compress_test::joined(
        compress_test::drain(c->expand(compress_test::queue_of({z}), &produced, &consumed)));
    EXPECT_EQ(back, get(path("t" + std::to_string(i))));
    // When expanding, consumed counts compressed bytes and produced counts the expanded ones.
    EXPECT_EQ(consumed, z.size());
    EXPECT_EQ(produced, back.size());
  }
}

TEST(Compress, BadInputRaisesAndReleasesEverything) {
  std::unique_ptr<net_n::if_compressor_t> c(net_n::if_compressor_t::create(0));
  // Not a zlib header; the second request must be released with the first.
  base_n::msg_queue_t in = compress_test::queue_of({"this is not zlib", "more"});
  EXPECT_THROW(c->expand(std::move(in), nullptr, nullptr), io_error_exception_shell_t);
}
