// GOST 28147-89 block cipher with byte-wise cipher feedback, and the S-box
// tables shared by the cipher and the GOST R 34.11-94 hash.
#pragma once

#include <cstddef>
#include <cstdint>

// Eight rows of sixteen 4-bit values; row 0 (k1) substitutes bits 0-3 of the
// round value, row 7 (k8) bits 28-31.
typedef unsigned char gost_sbox_rows_t[8][16];

// One S-box set and everything derived from it. Built at compile time, so the
// tables are ready before any code runs and read-only afterwards.
class gost_tables_t {
 public:
  explicit constexpr gost_tables_t(const gost_sbox_rows_t& rows) {
    for (int r = 0; r < 8; ++r)
      for (int i = 0; i < 16; ++i) k[r][i] = rows[r][i];
    for (int i = 0; i < 256; ++i) {
      const int a = i >> 4, b = i & 15;
      k21[i] = static_cast<unsigned char>(k[1][a] << 4 | k[0][b]);
      k43[i] = static_cast<unsigned char>(k[3][a] << 4 | k[2][b]);
      k65[i] = static_cast<unsigned char>(k[5][a] << 4 | k[4][b]);
      k87[i] = static_cast<unsigned char>(k[7][a] << 4 | k[6][b]);
      // Substitution and the rotation by 11 folded into one lookup per byte.
      sbox_1[i] = std::uint32_t(k[1][a]) << 15 | std::uint32_t(k[0][b]) << 11;
      sbox_2[i] = std::uint32_t(k[3][a]) << 23 | std::uint32_t(k[2][b]) << 19;
      sbox_3[i] = (std::uint32_t(k[5][a]) >> 1 | std::uint32_t(k[5][a]) << 31) |
                  std::uint32_t(k[4][b]) << 27;
      sbox_4[i] = std::uint32_t(k[7][a]) << 7 | std::uint32_t(k[6][b]) << 3;
    }
  }

  // The round function: substitution of all eight nibbles, rotation by 11.
  std::uint32_t f(std::uint32_t x) const {
    return sbox_1[x & 255] ^ sbox_2[(x >> 8) & 255] ^ sbox_3[(x >> 16) & 255] ^
           sbox_4[x >> 24];
  }

  unsigned char k[8][16] = {};
  unsigned char k21[256] = {}, k43[256] = {}, k65[256] = {}, k87[256] = {};
  std::uint32_t sbox_1[256] = {}, sbox_2[256] = {}, sbox_3[256] = {}, sbox_4[256] = {};
};

// The S-box set every peer of this system uses (keys, traffic, signed files):
// id-GostR3411-94-CryptoProParamSet, for the cipher and the hash alike.
extern const gost_tables_t gost_tables_production;
// Published sets, for checking published examples.
extern const gost_tables_t gost_tables_r3411_test;      // id-GostR3411-94-TestParamSet
extern const gost_tables_t gost_tables_r3411_cryptopro; // id-GostR3411-94-CryptoProParamSet
extern const gost_tables_t gost_tables_28147_cryptopro_a; // id-Gost28147-89-CryptoPro-A-ParamSet
extern const gost_tables_t gost_tables_tc26_z;          // id-tc26-gost-28147-param-Z

// Cipher context: key, synchro (also the CFB feedback register) and the next
// byte of the synchro that CFB uses. A plain value: copying copies everything.
// A new context has a zero key and a zero synchro.
class gost_crypto_t {
 public:
  gost_crypto_t() : key{}, sync{}, pos(0), tables(&gost_tables_production) {}
  explicit gost_crypto_t(const gost_tables_t& t) : key{}, sync{}, pos(0), tables(&t) {}
  gost_crypto_t(const gost_crypto_t&) = default;
  gost_crypto_t& operator=(const gost_crypto_t&) = default;

  void encrypt_block(const unsigned int in[2], unsigned int out[2]) const;
  void decrypt_block(const unsigned int in[2], unsigned int out[2]) const;
  // Same on 8 bytes: bytes 0-3 are word 0, least significant byte first.
  void encrypt_block(const unsigned char in[8], unsigned char out[8]) const;

  void cfb_b_encrypt(const unsigned char* in, unsigned char* out, unsigned long n);
  void cfb_b_decrypt(const unsigned char* in, unsigned char* out, unsigned long n);

  // Key = GOST R 34.11-94 digest of exactly length bytes of text; pos = 0.
  void set_key(const char* text, size_t length);
  void set_sync(const unsigned int words[2]);
  void random_sync();
  // send: words = E(sync); receive: sync = D(words), pos = 0.
  void exchange_sync(unsigned int words[2], bool send);
  void mac(const unsigned int* data, size_t blocks, unsigned int out[2]) const;

  unsigned int key[8];
  unsigned int sync[2];
  int pos;
  const gost_tables_t* tables;  // never null; tables are static and shared
};

// Banner text of the module, valid until process exit.
const char* gost_module_banner();
