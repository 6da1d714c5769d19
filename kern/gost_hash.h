// GOST R 34.11-94 hash over the module's S-box set.
#pragma once

#include <cstddef>

#include "kern/amtypes.h"
#include "kern/gost.h"

// One digest: init, update any number of times, then final (or digest).
// The context is zeroed on construction; it owns nothing.
class gost_hash_t {
 public:
  gost_hash_t() : tables(&gost_tables_production) { init(); }
  explicit gost_hash_t(const gost_tables_t& t) : tables(&t) { init(); }

  // Every field zero (the S-box set stays).
  void init();
  void update(const unsigned char* data, size_t length);
  // Finishes the digest into h; does not reset the context.
  void final();
  // final, then the eight state words, word 0 first.
  void digest(unsigned int out[8]);
  // final, then the state as 32 bytes: word 0 first, least significant byte first.
  void digest_bytes(unsigned char out[32]);

  void process_block(const unsigned char block[32], unsigned long bits);
  void compress(unsigned int h[8], const unsigned int m[8]) const;

  unsigned int sum[8];
  unsigned int h[8];
  unsigned int len[8];
  unsigned char partial[32];
  d_uint64_t partial_len;
  const gost_tables_t* tables;
};
