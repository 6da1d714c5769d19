// GOST 28147-89 block function and byte-wise CFB.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kern/gost.h"
#include "kern/gost_hash.h"
#include "tests/support/support.h"

namespace gost_cipher_test {

using vx_test::to_hex;

std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> v;
  // Two digits make one byte. The condition i + 1 < size drops an odd last digit instead of
  // reading past the end.
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return v;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
  // The output of mt19937 for a given seed is fixed by the C++ standard, so a failure can be
  // repeated with the same bytes.
  std::mt19937 g(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(g());
  return v;
}

// The key words are drawn first and then the synchro from the same generator, so two contexts made
// with one seed start in the same state. Tests rely on this for the two ends of a stream.
gost_crypto_t keyed(unsigned seed) {
  gost_crypto_t c;
  std::mt19937 g(seed);
  for (auto& k : c.key) k = g();
  unsigned int s[2] = {unsigned(g()), unsigned(g())};
  c.set_sync(s);
  return c;
}


TEST(GostTables, EveryRowOfEveryPublishedSetIsAPermutation) {
  for (const gost_tables_t* t : {&gost_tables_production, &gost_tables_r3411_test,
                                 &gost_tables_r3411_cryptopro, &gost_tables_28147_cryptopro_a,
                                 &gost_tables_tc26_z}) {
    for (int r = 0; r < 8; ++r) {
      unsigned seen = 0;
      // Each value sets one bit. Sixteen entries can fill all sixteen bits only if no value from 0
      // to 15 repeats, so 0xffff proves a permutation.
      for (int i = 0; i < 16; ++i) seen |= 1u << t->k[r][i];
      EXPECT_EQ(seen, 0xffffu) << "row " << r;
    }
  }
  // The production set is the CryptoPro hash set.
  EXPECT_EQ(0, std::memcmp(gost_tables_production.k, gost_tables_r3411_cryptopro.k, 128));
}

TEST(GostTables, ByteTablesAndStepTablesAgreeWithTheRows) {
  const gost_tables_t& t = gost_tables_production;
  for (unsigned x : {0u, 1u, 0x12345678u, 0xdeadbeefu, 0xffffffffu, 0x80000001u}) {
    // Each byte table joins two rows: k87 serves the top byte, k21 the lowest. The result must
    // equal the lookup of nibble r in row r, done one by one below.
    unsigned s = unsigned(t.k87[x >> 24]) << 24 | unsigned(t.k65[(x >> 16) & 255]) << 16 |
                 unsigned(t.k43[(x >> 8) & 255]) << 8 | t.k21[x & 255];
    unsigned n = 0;
    for (int r = 0; r < 8; ++r) n |= unsigned(t.k[r][(x >> (4 * r)) & 15]) << (4 * r);
    EXPECT_EQ(s, n);
    // f is the substitution followed by a rotation left by 11 bits, which the two shifts by 11 and
    // 21 spell out.
    EXPECT_EQ(t.f(x), (s << 11) | (s >> 21)) << std::hex << x;
  }
}

// RFC 8891 (Magma, id-tc26-gost-28147-param-Z), section A.3: the key
// ffeeddcc...fcfdfeff enciphers fedcba9876543210 to 4ee901e5c2d8ca3d. Key
// words are the key's 32-bit groups in order; block word 0 is the low half.
TEST(GostCipher, Rfc8891MagmaBlockExample) {
  gost_crypto_t c(gost_tables_tc26_z);
  const unsigned int key[8] = {0xffeeddcc, 0xbbaa9988, 0x77665544, 0x33221100,
                               0xf0f1f2f3, 0xf4f5f6f7, 0xf8f9fafb, 0xfcfdfeff};
  std::memcpy(c.key, key, sizeof key);
  unsigned int b[2] = {0x76543210, 0xfedcba98};
  c.encrypt_block(b, b);  // in place
  EXPECT_EQ(b[0], 0xc2d8ca3du);
  EXPECT_EQ(b[1], 0x4ee901e5u);
  c.decrypt_block(b, b);
  EXPECT_EQ(b[0], 0x76543210u);
  EXPECT_EQ(b[1], 0xfedcba98u);
}

// Expected bytes produced by Debian's OpenSSL GOST engine
// (openssl enc -engine gost -gost89; below 1 KB no key meshing happens) with
// key 00..1f and IV 00..07: with CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-
// ParamSet in its configuration, and with its default set (param-Z).
TEST(GostCipher, CfbMatchesEngineOnCryptoProAAndZSets) {
  struct {
    const gost_tables_t* t;
    const char* expect;
  } cases[] = {
      {&gost_tables_28147_cryptopro_a,
       "9e48efdd009e50b7e6a8f0f45039d1ade1f234fae8e570cab17ded7cfdd2d99d1e37a02fad84baf449ce6930aaaee36afa69972f451dd0a1666a51ff15732abce3"},
      {&gost_tables_tc26_z,
       "35cf73d65528736e1953955e68e879cdb080765e3d34325d9198db1439ccbbec774913f618486c48bdf80d78ef3264c43186d7fd953dbde8713d51e31e9ce5d515"},
  };
  for (const auto& tc : cases) {
    gost_crypto_t c(*tc.t);
    std::vector<unsigned char> kb = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::memcpy(c.key, kb.data(), 32);
    const unsigned char iv[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    unsigned int s[2];
    // The bytes are copied into the words in memory order, so the value of each word depends on
    // the byte order of the machine while the bytes that go in do not.
    std::memcpy(s, iv, 8);
    c.set_sync(s);
    std::string plain = "The quick brown fox jumps over the lazy dog, then the dog sleeps.";
    // The text has 65 bytes, eight whole blocks and one byte more, so the expected output also
    // covers the start of an unfinished block.
    std::vector<unsigned char> out(plain.size());
    c.cfb_b_encrypt(reinterpret_cast<const unsigned char*>(plain.data()), out.data(), out.size());
    EXPECT_EQ(to_hex(out.data(), out.size()), tc.expect);
  }
}

TEST(GostCipher, DecryptInvertsEncryptForRandomBlocksAndKeys) {
  std::mt19937 g(7);
  for (int i = 0; i < 200; ++i) {
    gost_crypto_t c = keyed(i);
    unsigned int in[2] = {unsigned(g()), unsigned(g())}, out[2], back[2];
    c.encrypt_block(in, out);
    c.decrypt_block(out, back);
    EXPECT_EQ(back[0], in[0]);
    EXPECT_EQ(back[1], in[1]);
  }
}

TEST(GostCipher, NewContextIsZeroed) {
  gost_crypto_t c;
  for (unsigned k : c.key) EXPECT_EQ(k, 0u);
  EXPECT_EQ(c.sync[0], 0u);
  EXPECT_EQ(c.sync[1], 0u);
  EXPECT_EQ(c.pos, 0);
}

TEST(GostCipher, ByteBlockFormIsWordFormInMemoryOrder) {
  gost_crypto_t c = keyed(3);
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // On a little-endian machine the word 0x04030201 is stored as the bytes 1, 2, 3, 4, so both
  // forms work on the same eight bytes.
  unsigned int w[2] = {0x04030201, 0x08070605};
  c.encrypt_block(b, b);
  c.encrypt_block(w, w);
  EXPECT_EQ(0, std::memcmp(b, w, 8));
}

TEST(GostCfb, FirstByteUsesEnciphedSynchroNeverThePlainOne) {
  gost_crypto_t c = keyed(5);
  unsigned int g[2];
  // The synchro is enciphered into a separate array, leaving the context untouched for the call
  // under test. The low byte of g[0] is then the first gamma byte.
  c.encrypt_block(c.sync, g);
  unsigned char in = 0x5a, out;
  c.cfb_b_encrypt(&in, &out, 1);
  EXPECT_EQ(out, 0x5a ^ (g[0] & 0xff));
  EXPECT_EQ(c.pos, 1);
}

TEST(GostCfb, ZeroBytesChangeNothing) {
  gost_crypto_t c = keyed(9);
  gost_crypto_t before = c;
  unsigned char b = 0;
  c.cfb_b_encrypt(&b, &b, 0);
  c.cfb_b_decrypt(&b, &b, 0);
  // The whole object is compared, so a change to the key, the synchro or the position would show.
  EXPECT_EQ(0, std::memcmp(&before, &c, sizeof c));
}

// Every length 0..100 round-trips, in place too.
TEST(GostCfb, RoundTripAtEveryLength) {
  for (size_t n = 0; n <= 100; ++n) {
    std::vector<unsigned char> plain = random_bytes(n, unsigned(n)), enc(n), dec(n);
    // Every call moves the state of its context on, so each direction, and each in-place run
    // below, needs a fresh context with the same seed.
    gost_crypto_t e = keyed(42), d = keyed(42);
    e.cfb_b_encrypt(plain.data(), enc.data(), n);
    d.cfb_b_decrypt(enc.data(), dec.data(), n);
    EXPECT_EQ(dec, plain) << n;
    // Very short outputs can equal their input by chance, one time in 256 for a single byte, and
    // empty ones always do. From eight bytes on that is negligible.
    if (n >= 8) {
      EXPECT_NE(enc, plain) << n;
    }
    std::vector<unsigned char> inplace = plain;
    gost_crypto_t e2 = keyed(42);
    e2.cfb_b_encrypt(inplace.data(), inplace.data(), n);
    EXPECT_EQ(inplace, enc) << n;
    gost_crypto_t d2 = keyed(42);
    d2.cfb_b_decrypt(inplace.data(), inplace.data(), n);
    EXPECT_EQ(inplace, plain) << n;
  }
}

// The block-at-a-time path and the byte path must give one stream however
// calls split it: a reference made one byte per call against splits at every
// offset, for two and three pieces.
TEST(GostCfb, SplittingTheStreamAtAnyOffsetGivesTheSameBytes) {
  const size_t n = 100;
  std::vector<unsigned char> plain = random_bytes(n, 1), ref(n);
  gost_crypto_t r = keyed(11);
  for (size_t i = 0; i < n; ++i) r.cfb_b_encrypt(&plain[i], &ref[i], 1);
  for (size_t a = 0; a <= n; ++a) {
    // The step of 7 keeps the number of runs down. As 7 and 8 share no factor, successive values
    // of b fall at different places within a block. When b equals a, the middle piece is empty.
    for (size_t b = a; b <= n; b += 7) {
      std::vector<unsigned char> enc(n), dec(n);
      gost_crypto_t e = keyed(11), d = keyed(11);
      e.cfb_b_encrypt(plain.data(), enc.data(), a);
      e.cfb_b_encrypt(plain.data() + a, enc.data() + a, b - a);
      e.cfb_b_encrypt(plain.data() + b, enc.data() + b, n - b);
      ASSERT_EQ(enc, ref) << a << "," << b;
      // Decryption is split at b only, so its pieces differ from those of encryption. The receiver
      // need not know how the sender cut the stream.
      d.cfb_b_decrypt(enc.data(), dec.data(), b);
      d.cfb_b_decrypt(enc.data() + b, dec.data() + b, n - b);
      ASSERT_EQ(dec, plain) << a << "," << b;
      // Both directions feed back the ciphertext, so after the same number of bytes their synchro
      // and position must agree.
      EXPECT_EQ(0, std::memcmp(e.sync, d.sync, 8));
      EXPECT_EQ(e.pos, d.pos);
    }
  }
}

TEST(GostCfb, IsGammingWithFeedbackBlockByBlock) {
  gost_crypto_t c = keyed(13);
  gost_crypto_t ref = c;
  std::vector<unsigned char> plain = random_bytes(24, 2), out(24);
  c.cfb_b_encrypt(plain.data(), out.data(), 24);
  unsigned int g[2] = {ref.sync[0], ref.sync[1]};
  for (int blk = 0; blk < 3; ++blk) {
    ref.encrypt_block(g, g);
    unsigned char gb[8];
    std::memcpy(gb, g, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[8 * blk + i], plain[8 * blk + i] ^ gb[i]);
    // The ciphertext just made is what gets enciphered for the next block. Feeding back the
    // plaintext or the gamma instead would break the match from the second block on.
    std::memcpy(g, &out[8 * blk], 8);
  }
}

TEST(GostKeying, SetKeyIsTheDigestOfExactlyTheGivenBytesAndKeepsTheSynchro) {
  gost_crypto_t c = keyed(17);
  c.pos = 5;
  const unsigned int s0 = c.sync[0], s1 = c.sync[1];
  // Only the first six bytes count, so "XYZ" must not influence the key. The position was set to 5
  // above so that its reset to 0 can be seen.
  c.set_key("secretXYZ", 6);
  gost_hash_t h;
  h.update(reinterpret_cast<const unsigned char*>("secret"), 6);
  unsigned int d[8];
  h.digest(d);
  EXPECT_EQ(0, std::memcmp(c.key, d, 32));
  EXPECT_EQ(c.pos, 0);
  EXPECT_EQ(c.sync[0], s0);
  EXPECT_EQ(c.sync[1], s1);

  gost_crypto_t e;
  // An empty key text gives the digest of no bytes, not the zero key of a new context.
  e.set_key("", 0);
  gost_hash_t he;
  he.digest(d);
  EXPECT_EQ(0, std::memcmp(e.key, d, 32));
}

TEST(GostKeying, RandomSyncDrawsNewWordsAndKeepsPos) {
  gost_crypto_t c;
  c.pos = 3;
  c.random_sync();
  unsigned int a0 = c.sync[0], a1 = c.sync[1];
  c.random_sync();
  EXPECT_EQ(c.pos, 3);
  // Two equal draws of 64 bits would fail this check, but the chance of that is negligible.
  EXPECT_FALSE(a0 == c.sync[0] && a1 == c.sync[1]);
}

TEST(GostKeying, SynchroHandOverGivesBothPeersTheSameGamma) {
  gost_crypto_t sender;
  sender.random_sync();
  // Setting the key after drawing the synchro is fine, since set_key leaves the synchro alone.
  sender.set_key("shared", 6);
  gost_crypto_t before = sender;
  unsigned int words[2];
  // With true the context writes its synchro into words and stays unchanged. With false it takes
  // the synchro from words, leaves them as they are and sets its position to 0.
  sender.exchange_sync(words, true);
  EXPECT_EQ(0, std::memcmp(&before, &sender, sizeof sender));

  gost_crypto_t receiver;
  receiver.set_key("shared", 6);
  receiver.pos = 4;
  unsigned int copy[2] = {words[0], words[1]};
  receiver.exchange_sync(words, false);
  EXPECT_EQ(words[0], copy[0]);
  EXPECT_EQ(words[1], copy[1]);
  EXPECT_EQ(receiver.sync[0], sender.sync[0]);
  EXPECT_EQ(receiver.sync[1], sender.sync[1]);
  EXPECT_EQ(receiver.pos, 0);

  // 37 bytes are four blocks and five bytes, so the two peers also have to agree inside an
  // unfinished block.
  std::vector<unsigned char> p = random_bytes(37, 3), c(37), back(37);
  sender.cfb_b_encrypt(p.data(), c.data(), 37);
  receiver.cfb_b_decrypt(c.data(), back.data(), 37);
  EXPECT_EQ(back, p);
}

TEST(GostMac, ZeroBlocksAndOneBlockIsSixteenRounds) {
  gost_crypto_t c = keyed(23);
  unsigned int out[2] = {1, 1};
  // With no blocks the input may be null, and the result is zero. The output starts as ones so
  // that the zeros are seen to be written.
  c.mac(nullptr, 0, out);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);

  // Sixteen rounds by hand, key words 0..7 twice.
  const unsigned int blk[2] = {0x01234567, 0x89abcdef};
  unsigned int n1 = blk[0], n2 = blk[1];
  for (int j = 0; j < 16; ++j) {
    // The halves are not swapped between rounds. Instead the rounds take turns: even ones change
    // n2 from n1, odd ones change n1 from n2.
    if (j % 2 == 0)
      n2 ^= c.tables->f(n1 + c.key[j % 8]);
    else
      n1 ^= c.tables->f(n2 + c.key[j % 8]);
  }
  c.mac(blk, 1, out);
  EXPECT_EQ(out[0], n1);
  EXPECT_EQ(out[1], n2);

  // A second block is XORed into the state before its rounds.
  const unsigned int two[4] = {blk[0], blk[1], 5, 6};
  unsigned int out2[2];
  c.mac(two, 2, out2);
  unsigned int again[2];
  // The state starts at zero, so a single block enters it unchanged. The result after block one,
  // XORed with 5 and 6 and given as a single block, must therefore equal the two-block result.
  const unsigned int second[2] = {out[0] ^ 5, out[1] ^ 6};
  c.mac(second, 1, again);
  EXPECT_EQ(out2[0], again[0]);
  EXPECT_EQ(out2[1], again[1]);
}

TEST(GostModule, BannerNamesTheBuildAndTheSystem) {
  std::string b = gost_module_banner();
  // Only the start and the last five characters are fixed. The part between them depends on the
  // system and is not compared.
  EXPECT_EQ(b.rfind("Vexil GOST Module  Build 7.00.0.201209120 (", 0), 0u);
  EXPECT_EQ(b.substr(b.size() - 5), "/x64)");
}

}  // namespace gost_cipher_test
