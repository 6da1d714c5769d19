// MD5 digests (RFC 1321) behind the base library's hash interface, and the
// keyed HMAC-MD5 (RFC 2104) that answers the server's login challenge.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kern/amtypes.h"

// Hash interface shared by every digest user.
class if_hash_t : public virtual if_root_t {
 public:
  virtual ~if_hash_t() {}

  virtual void init() = 0;
  virtual void update(size_t length, const void* data) = 0;
  virtual void final() = 0;
  // 16 raw bytes (zeros before final).
  virtual const unsigned char* digest() = 0;
  // 32 lower-case hex digits ("" before final).
  virtual const char* hex_digest() = 0;

  // Feeds everything that is left in an open stdio stream, 1024 bytes at a
  // time; the caller owns the stream and checks its error state.
  static void update_from_stream(if_hash_t& hash, FILE* stream);
};

// One MD5 computation; copyable by value with its whole state (HMAC keeps
// keyed copies of it).
class md5_t : public if_hash_t {
 public:
  static const unsigned char PADDING[64];
  // The largest piece of one update handed to the 32-bit block routine at
  // once: longer inputs (above 4 GiB too) are fed in pieces.
  static constexpr size_t default_max_piece = size_t(1) << 28;

  // max_piece: a smaller piece size lets tests exercise the splitting of
  // long inputs without gigabytes of data; 0 means the default.
  explicit md5_t(size_t max_piece = default_max_piece);

  void init() override;
  void update(size_t length, const void* data) override;
  void final() override;
  const unsigned char* digest() override;
  const char* hex_digest() override;

 private:
  void update_block(d_uint32_t length, const unsigned char* data);
  void transform(const unsigned char* block);

  size_t max_piece_;
  d_uint32_t state_[4];
  d_uint32_t count_[2];  // bit count, low word first
  unsigned char block_[64];
  unsigned char digest_[16];
  bool finalised_;
  unsigned char raw_[16];
  char hex_[33];
  bool raw_made_;
};

// HMAC-MD5 with three MD5 contexts: inner and outer keyed once, and the
// result of the last calc.
class hmac_md5_t {
 public:
  hmac_md5_t();

  // length -1: NUL-terminated key. Keys longer than 64 bytes are hashed first.
  void set_key(const void* key, long length);
  // length -1: NUL-terminated data. The keyed contexts are kept, so calc may
  // run again with the same key; the returned context is finalised.
  md5_t& calc(const void* data, long length);

 private:
  md5_t inner_;
  md5_t outer_;
  md5_t result_;
};
