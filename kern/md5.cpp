/*
 * Computes MD5 digests incrementally, and keyed digests (HMAC) on top of them. Input passes
 * through update in bounded pieces to update_block, which keeps a 64-bit bit count, buffers
 * partial blocks and hands full 64-byte blocks to transform. final pads the message and freezes
 * the result, which digest and hex_digest then expose from buffers inside the object. The keyed
 * class holds two contexts already fed with the padded key; calc works on copies of them, so one
 * set_key serves many messages, and it must come before calc.
 */
#include "kern/md5.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline d_uint32_t rotl(d_uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Building the word from bytes gives the same value on any byte order and needs no alignment: 01
// 23 45 67 becomes 0x67452301.
inline d_uint32_t load_le32(const unsigned char* p) {
  return d_uint32_t(p[0]) | (d_uint32_t(p[1]) << 8) | (d_uint32_t(p[2]) << 16) |
         (d_uint32_t(p[3]) << 24);
}

inline void store_le32(unsigned char* p, d_uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// length * 8 of one piece must fit the low 32-bit count word.
static_assert(md5_t::default_max_piece < (size_t(1) << 29), "a piece's bit count must fit 32 bits");

// A single 0x80 followed by 63 zeros; final takes between 1 and 64 bytes of it.
const unsigned char md5_t::PADDING[64] = {0x80};

// Stops when fread returns 0 and does not finalise, so the caller can add more data and must call
// final itself.
void if_hash_t::update_from_stream(if_hash_t& hash, FILE* stream) {
  unsigned char buf[1024];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, stream)) != 0) hash.update(got, buf);
}

md5_t::md5_t(size_t max_piece) : max_piece_(max_piece ? max_piece : default_max_piece) { init(); }

// Makes the object reusable after final; the piece limit is kept.
void md5_t::init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  std::memset(block_, 0, sizeof block_);
  std::memset(digest_, 0, sizeof digest_);
  std::memset(raw_, 0, sizeof raw_);
  hex_[0] = 0;
  finalised_ = false;
  raw_made_ = false;
}

void md5_t::update(size_t length, const void* data) {
  // After final the digest is fixed, so further data is ignored until init.
  if (finalised_) return;
  // Longer inputs are fed in pieces so that the bit count stays exact.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length > max_piece_) {
    update_block(static_cast<d_uint32_t>(max_piece_), p);
    p += max_piece_;
    length -= max_piece_;
  }
  update_block(static_cast<d_uint32_t>(length), p);
}

void md5_t::update_block(d_uint32_t length, const unsigned char* data) {
  if (length == 0) return;
  // Bytes already waiting in block_: the bit count divided by 8, modulo 64.
  d_uint32_t index = (count_[0] >> 3) & 0x3f;
  d_uint32_t bits = length << 3;
  count_[0] += bits;
  // A sum below the added amount means the low word wrapped, so one is carried. The bits that
  // length << 3 pushes out are added from length >> 29.
  if (count_[0] < bits) ++count_[1];
  count_[1] += length >> 29;
  d_uint32_t part = 64 - index;
  d_uint32_t i = 0;
  // With 10 bytes waiting and 200 new ones, 54 complete the first block, two more are transformed
  // straight from the input at 54 and 118, and the last 18 are kept.
  if (length >= part) {
    std::memcpy(block_ + index, data, part);
    transform(block_);
    for (i = part; i + 63 < length; i += 64) transform(data + i);
    index = 0;
  }
  std::memcpy(block_ + index, data + i, length - i);
}

void md5_t::final() {
  if (finalised_) return;
  unsigned char bits[8];
  // The count is saved before padding, because the update calls below also advance it.
  store_le32(bits, count_[0]);
  store_le32(bits + 4, count_[1]);
  d_uint32_t index = (count_[0] >> 3) & 0x3f;
  // Pads to 56 modulo 64, leaving 8 bytes for the count. 3 waiting bytes take 53, while 60 leave
  // no room and take 60, which fills a second block.
  d_uint32_t pad = index < 56 ? 56 - index : 120 - index;
  update(pad, PADDING);
  update(8, bits);
  for (int i = 0; i < 4; ++i) store_le32(digest_ + 4 * i, state_[i]);
  std::memset(block_, 0, sizeof block_);
  // Set only after the padding and count went through update, which would otherwise ignore them.
  finalised_ = true;
}

// Gives 16 zero bytes before final. The pointer refers to a buffer in the object, so it must not
// outlive it, and init clears its content.
const unsigned char* md5_t::digest() {
  if (!finalised_) {
    std::memset(raw_, 0, sizeof raw_);
  } else if (!raw_made_) {
    std::memcpy(raw_, digest_, sizeof raw_);
    raw_made_ = true;
  }
  return raw_;
}

const char* md5_t::hex_digest() {
  static const char digits[] = "0123456789abcdef";
  if (!finalised_) {
    hex_[0] = 0;
  } else if (hex_[0] == 0) {
    for (int i = 0; i < 16; ++i) {
      hex_[2 * i] = digits[digest_[i] >> 4];
      hex_[2 * i + 1] = digits[digest_[i] & 0xf];
    }
    hex_[32] = 0;
  }
  return hex_;
}

// Expands to two statements, so it cannot be the sole body of an unbraced if or loop. The calls
// rotate the roles of a, b, c and d instead of moving values.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
  (a) += f((b), (c), (d)) + (x) + (d_uint32_t)(ac); \
  (a) = rotl((a), (s)) + (b)
// Picks bits of y where x is set and of z elsewhere; MD5_G does the same with z as the selector.
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void md5_t::transform(const unsigned char* block) {
  d_uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);

  MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

  // This round reads the words from 1 in steps of 5 modulo 16; the next starts at 5 with steps of
  // 3, the last at 0 with steps of 7.
  MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

  MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the old state, rather than replacing it, chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

hmac_md5_t::hmac_md5_t() {}

void hmac_md5_t::set_key(const void* key, long length) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  // A negative length means the key is NUL-terminated text.
  size_t len = length < 0 ? std::strlen(static_cast<const char*>(key)) : size_t(length);
  unsigned char kb[64] = {0};
  // A key longer than one block is replaced by its 16-byte digest; shorter keys are used as they
  // are, and zeros fill the rest.
  if (len > 64) {
    md5_t h;
    h.update(len, k);
    h.final();
    std::memcpy(kb, h.digest(), 16);
  } else if (len) {
    std::memcpy(kb, k, len);
  }
  unsigned char pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = kb[i] ^ 0x36;
  // Exactly one block, so the context holds a transformed state with nothing left waiting.
  inner_.update(64, pad);
  for (int i = 0; i < 64; ++i) pad[i] = kb[i] ^ 0x5c;
  outer_.update(64, pad);
}

md5_t& hmac_md5_t::calc(const void* data, long length) {
  size_t len = length < 0 ? std::strlen(static_cast<const char*>(data)) : size_t(length);
  // Working on a copy leaves the keyed context ready for the next message.
  md5_t in(inner_);
  in.update(len, data);
  in.final();
  // The returned reference is to this member, so the next calc overwrites the earlier result.
  result_ = outer_;
  result_.update(16, in.digest());
  result_.final();
  return result_;
}
