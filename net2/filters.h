// Filters of the traffic between the text protocol and the transport: zlib
// compression of both directions and GOST 28147-89 encryption in byte-wise
// cipher feedback. A filter object serves one direction of one connection
// and keeps its stream state from one call to the next.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

#include "kern/gost.h"
#include "net2/request_queue.h"

namespace net2 {

// Received bytes that cannot be decoded; the connection ends with its text
// reported as a protocol violation.
class incoming_filter_error : public std::runtime_error {
 public:
  explicit incoming_filter_error(const std::string& text) : std::runtime_error(text) {}
};

class outcoming_filter {
 public:
  // The transformed bytes of queue; the filter may change queue, and what
  // is left in it stays with the caller.
  virtual request_queue process(request_queue& queue) = 0;
  // Every byte the filter still holds back.
  virtual request_queue flush() = 0;
  virtual const char* name() const = 0;
  virtual ~outcoming_filter() {}
};

class incoming_filter {
 public:
  // The decoded bytes; empty when nothing can be delivered yet.
  virtual request_queue process(request_queue& queue) = 0;
  virtual const char* name() const = 0;
  virtual ~incoming_filter() {}
};

class zlib_deflate_filter : public outcoming_filter {
 public:
  zlib_deflate_filter();
  ~zlib_deflate_filter() override;
  zlib_deflate_filter(const zlib_deflate_filter&) = delete;
  zlib_deflate_filter& operator=(const zlib_deflate_filter&) = delete;

  // A request with a callback is sync-flushed and its callback moves onto
  // the last piece of its output.
  request_queue process(request_queue& queue) override;
  request_queue flush() override;
  const char* name() const override { return "ZLIB deflation filter"; }

 private:
  void pump(int mode, request_queue& out);
  z_stream stream_;
};

class zlib_inflate_filter : public incoming_filter {
 public:
  zlib_inflate_filter();
  ~zlib_inflate_filter() override;
  zlib_inflate_filter(const zlib_inflate_filter&) = delete;
  zlib_inflate_filter& operator=(const zlib_inflate_filter&) = delete;

  // Corrupt input and any byte after the end of the compressed stream throw
  // incoming_filter_error. queue is not changed.
  request_queue process(request_queue& queue) override;
  const char* name() const override { return "ZLIB inflation filter"; }

 private:
  void pump(request_queue& out);
  z_stream stream_;
  bool ended_;
};

class gost_encrypt_filter : public outcoming_filter {
 public:
  // key: the text up to its first NUL. exchange false: sync becomes the
  // synchro after deciphering; true: a random synchro stays and sync
  // receives it enciphered, for the peer.
  gost_encrypt_filter(const std::string& key, unsigned int sync[2], bool exchange);
  ~gost_encrypt_filter() override;
  // Enciphers copies; queue keeps its requests and callbacks.
  request_queue process(request_queue& queue) override;
  request_queue flush() override { return request_queue(); }
  const char* name() const override { return "GOST encryption filter"; }

 private:
  gost_crypto_t crypto_;
};

class gost_decrypt_filter : public incoming_filter {
 public:
  gost_decrypt_filter(const std::string& key, unsigned int sync[2], bool exchange);
  ~gost_decrypt_filter() override;
  // Deciphers in place and takes queue's requests over.
  request_queue process(request_queue& queue) override;
  const char* name() const override { return "GOST decryption filter"; }

 private:
  gost_crypto_t crypto_;
};

}  // namespace net2
