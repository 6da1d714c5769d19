// GOST R 34.11-94: checksum, length, and the step function with the
// encryptions done by the cipher's block function.
#include "kern/gost_hash.h"

#include <cstdint>
#include <cstring>

// The cipher's 32-round cycle under an explicit key (kern/gost.cpp).
void gost_encrypt_with_key(const gost_tables_t& t, const unsigned int key[8],
                           std::uint32_t& w0, std::uint32_t& w1);

namespace {

typedef std::uint32_t u32;
typedef std::uint16_t u16;

// The step constant C3 as eight little-endian words.
const u32 C3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                   0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};

inline unsigned byte_of(const u32* w, unsigned idx) {
  return (w[idx >> 2] >> (8 * (idx & 3))) & 0xff;
}

// Byte permutation: output byte i + 4k is input byte 8i + k.
inline void permute(const u32 w[8], u32 k[8]) {
  for (unsigned j = 0; j < 8; ++j)
    k[j] = byte_of(w, j) | byte_of(w, 8 + j) << 8 | byte_of(w, 16 + j) << 16 |
           u32(byte_of(w, 24 + j)) << 24;
}

// A: the 64-bit quarters (y4, y3, y2, y1) become (y1 ^ y2, y4, y3, y2).
inline void shift_a(u32 y[8]) {
  const u32 l = y[0] ^ y[2], h = y[1] ^ y[3];
  y[0] = y[2]; y[1] = y[3];
  y[2] = y[4]; y[3] = y[5];
  y[4] = y[6]; y[5] = y[7];
  y[6] = l; y[7] = h;
}

// psi applied n times, on sixteen 16-bit pieces (piece 0 least significant):
// each application drops piece 0 and appends y1^y2^y3^y4^y13^y16 at the top.
inline void psi_n(u16* a, unsigned n) {
  for (unsigned j = 0; j < n; ++j)
    a[16 + j] = a[j] ^ a[j + 1] ^ a[j + 2] ^ a[j + 3] ^ a[j + 12] ^ a[j + 15];
}

inline void to_pieces(const u32 w[8], u16* p) {
  for (unsigned j = 0; j < 8; ++j) {
    p[2 * j] = u16(w[j]);
    p[2 * j + 1] = u16(w[j] >> 16);
  }
}

inline void from_pieces(const u16* p, u32 w[8]) {
  for (unsigned j = 0; j < 8; ++j) w[j] = u32(p[2 * j]) | u32(p[2 * j + 1]) << 16;
}

}  // namespace

void gost_hash_t::init() {
  std::memset(sum, 0, sizeof sum);
  std::memset(h, 0, sizeof h);
  std::memset(len, 0, sizeof len);
  std::memset(partial, 0, sizeof partial);
  partial_len = 0;
}

void gost_hash_t::compress(unsigned int hv[8], const unsigned int m[8]) const {
  u32 u[8], v[8], w[8], key[8], s[8];
  std::memcpy(u, hv, sizeof u);
  std::memcpy(v, m, sizeof v);
  for (unsigned step = 0; step < 4; ++step) {
    if (step) {
      shift_a(u);
      if (step == 2)
        for (unsigned j = 0; j < 8; ++j) u[j] ^= C3[j];
      shift_a(v);
      shift_a(v);
    }
    for (unsigned j = 0; j < 8; ++j) w[j] = u[j] ^ v[j];
    permute(w, key);
    u32 a = hv[2 * step], b = hv[2 * step + 1];
    gost_encrypt_with_key(*tables, key, a, b);
    s[2 * step] = a;
    s[2 * step + 1] = b;
  }
  // H = psi^61(H ^ psi(M ^ psi^12(S)))
  u16 p[16 + 61], q[16];
  to_pieces(s, p);
  psi_n(p, 12);
  to_pieces(m, q);
  for (unsigned j = 0; j < 16; ++j) p[j] = p[12 + j] ^ q[j];
  psi_n(p, 1);
  to_pieces(hv, q);
  for (unsigned j = 0; j < 16; ++j) p[j] = p[1 + j] ^ q[j];
  psi_n(p, 61);
  from_pieces(p + 61, hv);
}

void gost_hash_t::process_block(const unsigned char block[32], unsigned long bits) {
  u32 m[8];
  std::memcpy(m, block, 32);  // little-endian words
  u32 c = 0;
  for (unsigned i = 0; i < 8; ++i) {
    // The carry rule that peers and stored signed files use: a carry passes
    // on only when the new word is below the block's word.
    sum[i] = sum[i] + m[i] + c;
    c = sum[i] < m[i] ? 1 : 0;
  }
  compress(h, m);
  const u32 before = len[0];
  len[0] = u32(before + bits);
  if (len[0] < before) ++len[1];
}

void gost_hash_t::update(const unsigned char* data, size_t length) {
  size_t j = 0;
  while (partial_len < 32 && j < length) partial[partial_len++] = data[j++];
  if (partial_len < 32) return;
  process_block(partial, 256);
  while (j + 32 < length) {
    process_block(data + j, 256);
    j += 32;
  }
  if (length > j) std::memcpy(partial, data + j, length - j);
  partial_len = length - j;
}

void gost_hash_t::final() {
  if (partial_len > 0) {
    std::memset(partial + partial_len, 0, 32 - partial_len);
    process_block(partial, 8 * static_cast<unsigned long>(partial_len));
  }
  compress(h, len);
  compress(h, sum);
}

void gost_hash_t::digest(unsigned int out[8]) {
  final();
  std::memcpy(out, h, sizeof h);
}

void gost_hash_t::digest_bytes(unsigned char out[32]) {
  final();
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned k = 0; k < 4; ++k) out[4 * i + k] = static_cast<unsigned char>(h[i] >> (8 * k));
}
