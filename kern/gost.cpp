// GOST 28147-89 cipher: block function, byte-wise CFB, synchro hand-over, MAC.
#include "kern/gost.h"

#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "kern/gost_hash.h"
#include "kern/random.h"

// Byte 0 of the synchro must be the low byte of word 0: for sync[0] = 0x04030201 the feedback code
// must see 0x01 first. Another byte order would change the stream and break exchange with peers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the synchro is read as bytes in memory order");

namespace {

// The order of rows matters as much as their values: the first row serves the lowest four bits of
// the round value. A change to one entry alters the lookup tables built from it, and with them
// ciphertext, MACs and digests.
constexpr gost_sbox_rows_t rows_r3411_test = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

constexpr gost_sbox_rows_t rows_r3411_cryptopro = {
    {0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF},
    {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8},
    {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD},
    {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3},
    {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5},
    {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3},
    {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB},
    {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC},
};

constexpr gost_sbox_rows_t rows_28147_cryptopro_a = {
    {0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
    {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
    {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
    {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
    {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
    {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
    {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
    {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4},
};

constexpr gost_sbox_rows_t rows_tc26_z = {
    {0xC, 0x4, 0x6, 0x2, 0xA, 0x5, 0xB, 0x9, 0xE, 0x8, 0xD, 0x7, 0x0, 0x3, 0xF, 0x1},
    {0x6, 0x8, 0x2, 0x3, 0x9, 0xA, 0x5, 0xC, 0x1, 0xE, 0x4, 0x7, 0xB, 0xD, 0x0, 0xF},
    {0xB, 0x3, 0x5, 0x8, 0x2, 0xF, 0xA, 0xD, 0xE, 0x1, 0x7, 0x4, 0xC, 0x9, 0x6, 0x0},
    {0xC, 0x8, 0x2, 0x1, 0xD, 0x4, 0xF, 0x6, 0x7, 0x0, 0xA, 0x5, 0x3, 0xE, 0x9, 0xB},
    {0x7, 0xF, 0x5, 0xA, 0x8, 0x1, 0x6, 0xD, 0x0, 0x9, 0x3, 0xE, 0xB, 0x4, 0x2, 0xC},
    {0x5, 0xD, 0xF, 0x6, 0x9, 0x2, 0xC, 0xA, 0xB, 0x7, 0x8, 0x1, 0x4, 0x3, 0xE, 0x0},
    {0x8, 0xE, 0x2, 0x5, 0x6, 0x9, 0x1, 0xC, 0xF, 0x4, 0xB, 0x0, 0xD, 0xA, 0x3, 0x7},
    {0x1, 0x7, 0xE, 0xD, 0x0, 0x5, 0x8, 0x3, 0x4, 0xF, 0xA, 0x6, 0x9, 0xC, 0xB, 0x2},
};

}  // namespace

// A constexpr object at namespace scope has internal linkage by default; extern spells out the
// external linkage under which the header offers these tables.
extern constexpr gost_tables_t gost_tables_r3411_test(rows_r3411_test);
extern constexpr gost_tables_t gost_tables_r3411_cryptopro(rows_r3411_cryptopro);
extern constexpr gost_tables_t gost_tables_28147_cryptopro_a(rows_28147_cryptopro_a);
extern constexpr gost_tables_t gost_tables_tc26_z(rows_tc26_z);
// The one place that chooses the set shared with every peer.
extern constexpr gost_tables_t gost_tables_production(rows_r3411_cryptopro);

namespace {

// The key words are copied to locals so that they stay in registers.
#define GOST_R2(i, j)          \
  n2 ^= t.f(n1 + k##i);        \
  n1 ^= t.f(n2 + k##j);
// Eight rounds with the key words in rising order. GOST_R2 does two rounds and changes n2 and n1
// in turn, which saves swapping the halves after each round. The macros rely on the local names t,
// n1, n2 and k0 to k7, and the key addition wraps modulo 2^32.
#define GOST_UP GOST_R2(0, 1) GOST_R2(2, 3) GOST_R2(4, 5) GOST_R2(6, 7)
#define GOST_DOWN GOST_R2(7, 6) GOST_R2(5, 4) GOST_R2(3, 2) GOST_R2(1, 0)
#define GOST_KEYS                                                             \
  const std::uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], \
                      k5 = k[5], k6 = k[6], k7 = k[7];

__attribute__((always_inline)) inline void encrypt_words(const gost_tables_t& t,
                                                         const unsigned int* k,
                                                         std::uint32_t& w0,
                                                         std::uint32_t& w1) {
  GOST_KEYS
  std::uint32_t n1 = w0, n2 = w1;
  // 32 rounds: the key words three times upwards, then once downwards.
  GOST_UP GOST_UP GOST_UP GOST_DOWN
  w0 = n2;
  // The halves are stored crossed over. decrypt_words() then starts with them in the places where
  // its first round undoes the last one made here.
  w1 = n1;
}

__attribute__((always_inline)) inline void decrypt_words(const gost_tables_t& t,
                                                         const unsigned int* k,
                                                         std::uint32_t& w0,
                                                         std::uint32_t& w1) {
  GOST_KEYS
  std::uint32_t n1 = w0, n2 = w1;
  // The exact reverse of the key order used for encryption: once upwards, then three times
  // downwards.
  GOST_UP GOST_DOWN GOST_DOWN GOST_DOWN
  w0 = n2;
  w1 = n1;
}

// Half the rounds of encryption, and no crossing of the halves at the end. The result stays in n1
// and n2, so mac() can add the next block straight to it.
inline void mac_words(const gost_tables_t& t, const unsigned int* k,
                      std::uint32_t& n1, std::uint32_t& n2) {
  GOST_KEYS
  GOST_UP GOST_UP
}

}  // namespace

// Shared with the hash's step function, which enciphers with its own keys.
void gost_encrypt_with_key(const gost_tables_t& t, const unsigned int key[8],
                           std::uint32_t& w0, std::uint32_t& w1) {
  encrypt_words(t, key, w0, w1);
}

void gost_crypto_t::encrypt_block(const unsigned int in[2], unsigned int out[2]) const {
  // Both words are copied before out is written, so in and out may be the same array; the feedback
  // code relies on this when it enciphers sync in place.
  std::uint32_t a = in[0], b = in[1];
  encrypt_words(*tables, key, a, b);
  out[0] = a;
  out[1] = b;
}

void gost_crypto_t::decrypt_block(const unsigned int in[2], unsigned int out[2]) const {
  std::uint32_t a = in[0], b = in[1];
  decrypt_words(*tables, key, a, b);
  out[0] = a;
  out[1] = b;
}

void gost_crypto_t::encrypt_block(const unsigned char in[8], unsigned char out[8]) const {
  unsigned int w[2];
  // Copying through words avoids unaligned access, as the byte buffers may start at any address.
  std::memcpy(w, in, 8);
  encrypt_block(w, w);
  std::memcpy(out, w, 8);
}

// Whole blocks while the register is at a block boundary, bytes otherwise;
// both paths produce the same stream.
void gost_crypto_t::cfb_b_encrypt(const unsigned char* in, unsigned char* out,
                                  unsigned long n) {
  // g views the feedback register as bytes. Below pos it holds ciphertext already produced; from
  // pos on it holds keystream not yet used.
  unsigned char* g = reinterpret_cast<unsigned char*>(sync);
  unsigned long i = 0;
  while (i < n) {
    // With pos 0 and 20 bytes, two blocks go this way and four bytes go the other, leaving pos at
    // 4. The next call uses up the four remaining keystream bytes before it can take whole blocks
    // again.
    if (pos == 0 && n - i >= 8) {
      std::uint32_t a = sync[0], b = sync[1];
      encrypt_words(*tables, key, a, b);
      std::uint32_t p[2];
      // The input block is copied out before the output is written, so in and out may be the same
      // buffer.
      std::memcpy(p, in + i, 8);
      sync[0] = p[0] ^ a;
      sync[1] = p[1] ^ b;
      std::memcpy(out + i, sync, 8);
      i += 8;
      continue;
    }
    // At a boundary the register holds the last eight ciphertext bytes, or a fresh synchro;
    // enciphering it in place yields the next eight keystream bytes.
    if (pos == 0) encrypt_block(sync, sync);
    const unsigned char c = in[i] ^ g[pos];
    g[pos] = c;
    out[i] = c;
    pos = (pos + 1) & 7;
    ++i;
  }
}

void gost_crypto_t::cfb_b_decrypt(const unsigned char* in, unsigned char* out,
                                  unsigned long n) {
  unsigned char* g = reinterpret_cast<unsigned char*>(sync);
  unsigned long i = 0;
  while (i < n) {
    if (pos == 0 && n - i >= 8) {
      std::uint32_t a = sync[0], b = sync[1];
      // Decryption also runs the cipher forwards, because cipher feedback needs the same keystream
      // on both sides.
      encrypt_words(*tables, key, a, b);
      std::uint32_t c[2];
      std::memcpy(c, in + i, 8);
      // The ciphertext, not the recovered text, goes into the register, as it did on the
      // encrypting side.
      sync[0] = c[0];
      sync[1] = c[1];
      c[0] ^= a;
      c[1] ^= b;
      std::memcpy(out + i, c, 8);
      i += 8;
      continue;
    }
    if (pos == 0) encrypt_block(sync, sync);
    // Saved first because out[i] may be the same byte as in[i], and the register needs the
    // ciphertext.
    const unsigned char c = in[i];
    out[i] = c ^ g[pos];
    g[pos] = c;
    pos = (pos + 1) & 7;
    ++i;
  }
}

// The hash uses this context's own tables, so the same text gives different keys under different
// S-box sets. The synchro words are kept; with pos at 0 they are enciphered under the new key
// before the next byte is processed.
void gost_crypto_t::set_key(const char* text, size_t length) {
  gost_hash_t h(*tables);
  h.update(reinterpret_cast<const unsigned char*>(text), length);
  h.digest(key);
  pos = 0;
}

void gost_crypto_t::set_sync(const unsigned int words[2]) {
  sync[0] = words[0];
  sync[1] = words[1];
  pos = 0;
}

void gost_crypto_t::random_sync() {
  sync[0] = sysrnd().next();
  sync[1] = sysrnd().next();
}

// The sender passes on its synchro enciphered as one block and keeps its own state as it is. The
// receiver deciphers words and ends up with the same synchro, provided both contexts have the same
// key and tables.
void gost_crypto_t::exchange_sync(unsigned int words[2], bool send) {
  if (send) {
    encrypt_block(sync, words);
  } else {
    decrypt_block(words, sync);
    pos = 0;
  }
}

// Chains from a zero state: each block is added by XOR and then mixed by mac_words(). data must
// hold 2 * blocks words, so three blocks read words 0 to 5, and a caller has to fill up a partial
// last block itself. Zero blocks give two zero words.
void gost_crypto_t::mac(const unsigned int* data, size_t blocks, unsigned int out[2]) const {
  std::uint32_t n1 = 0, n2 = 0;
  for (size_t i = 0; i < blocks; ++i) {
    n1 ^= data[2 * i];
    n2 ^= data[2 * i + 1];
    mac_words(*tables, key, n1, n2);
  }
  out[0] = n1;
  out[1] = n2;
}

const char* gost_module_banner() {
  // Built on first use and kept until exit; names the running system.
  static const std::string banner = [] {
    struct utsname u;
    // sysname is read only when uname() succeeds, since u is not initialised before the call.
    std::string sys = uname(&u) == 0 ? u.sysname : "unknown";
    return "Vexil GOST Module  Build 7.00.0.201209120 (" + sys + "/x64)";
  }();
  return banner.c_str();
}
