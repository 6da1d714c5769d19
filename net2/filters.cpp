/*
 * Passes traffic through a compressor or a cipher, request by request in queue order. The zlib
 * filters feed each request to a lasting stream and gather the output in new requests of at most
 * piece_size bytes. The cipher filters work in place, on copies when sending and on the received
 * requests themselves when receiving. Since state runs on from one request to the next, a request
 * skipped or taken out of order spoils what follows it.
 */
#include "net2/filters.h"

#include <cstring>
#include <new>

namespace net2 {

namespace {

const unsigned piece_size = 8192;

std::string zlib_text(const z_stream& s, int rc) {
  if (s.msg) return s.msg;
  const char* t = zError(rc);
  return t ? t : "zlib error";
}

// Raised out of a constructor, so the filter's destructor, and with it deflateEnd or inflateEnd,
// does not run for this stream.
[[noreturn]] void init_failed(const z_stream& s, int rc) {
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  throw std::runtime_error("cannot initialise zlib stream: " + zlib_text(s, rc));
}

// The key must be set before the synchro is exchanged, because the exchange enciphers or deciphers
// the synchro with it.
void init_crypto(gost_crypto_t& c, const std::string& key, unsigned int sync[2], bool exchange) {
  c.random_sync();
  const char* text = key.c_str();
  c.set_key(text, std::strlen(text));
  c.exchange_sync(sync, exchange);
}

void wipe(gost_crypto_t& c) {
  // Writing through volatile keeps the compiler from dropping the stores as dead, since the object
  // ends right after them.
  volatile unsigned int* k = c.key;
  for (int i = 0; i < 8; ++i) k[i] = 0;
}

}  // namespace

zlib_deflate_filter::zlib_deflate_filter() {
  // zlib reads the allocator fields during initialisation; null ones select its own allocator.
  std::memset(&stream_, 0, sizeof stream_);
  int rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) init_failed(stream_, rc);
}

zlib_deflate_filter::~zlib_deflate_filter() { deflateEnd(&stream_); }

// Runs deflate until a run leaves room in the buffer: the produced count
// alone steers the loop, since a run that cannot progress produces nothing.
void zlib_deflate_filter::pump(int mode, request_queue& out) {
  unsigned char buf[piece_size];
  for (;;) {
    stream_.next_out = buf;
    stream_.avail_out = piece_size;
    deflate(&stream_, mode);
    unsigned produced = piece_size - stream_.avail_out;
    if (produced) out.append(make_cloned_request(buf, produced, request_queue::callback_t()));
    // With 20000 bytes of output the runs give 8192, 8192 and 3616, and the third ends the loop.
    // Output of exactly 8192 fills the buffer, so one more run follows and adds nothing.
    if (stream_.avail_out != 0) break;
  }
}

request_queue zlib_deflate_filter::process(request_queue& queue) {
  request_queue result;
  for (request_queue::request* r = queue.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    stream_.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(b.data()));
    stream_.avail_in = static_cast<uInt>(b.size());
    request_queue pieces;
    if (r->has_callback()) {
      pump(Z_SYNC_FLUSH, pieces);
      // An empty request after a flush produces nothing: its callback then
      // stays with it and reports when the batch is done.
      if (!pieces.empty()) r->move_callback_to(*pieces.last());
    } else {
      // Without a flush zlib may keep the bytes back; they come out with a later request or
      // through flush().
      pump(Z_NO_FLUSH, pieces);
    }
    result.append(pieces);
  }
  // The stream outlives this call, the request's memory may not, so no pointer into it is kept.
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return result;
}

request_queue zlib_deflate_filter::flush() {
  request_queue result;
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  pump(Z_SYNC_FLUSH, result);
  return result;
}

zlib_inflate_filter::zlib_inflate_filter() : ended_(false) {
  std::memset(&stream_, 0, sizeof stream_);
  int rc = inflateInit(&stream_);
  if (rc != Z_OK) init_failed(stream_, rc);
}

zlib_inflate_filter::~zlib_inflate_filter() { inflateEnd(&stream_); }

void zlib_inflate_filter::pump(request_queue& out) {
  unsigned char buf[piece_size];
  for (;;) {
    // Catches bytes that come in a later request, before inflate is called again on an ended
    // stream; the same check below catches those that follow the end within one request.
    if (ended_ && stream_.avail_in) throw incoming_filter_error("data after the end of the compressed stream");
    stream_.next_out = buf;
    stream_.avail_out = piece_size;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    switch (rc) {
      case Z_NEED_DICT:
      case Z_DATA_ERROR:
      case Z_STREAM_ERROR:
      case Z_MEM_ERROR:
        throw incoming_filter_error(zlib_text(stream_, rc));
      case Z_STREAM_END:
        ended_ = true;
        break;
      // Z_BUF_ERROR lands here too: it only means that no progress was possible, and the loop then
      // ends on the unused room.
      default:
        break;
    }
    unsigned produced = piece_size - stream_.avail_out;
    if (produced) out.append(make_cloned_request(buf, produced, request_queue::callback_t()));
    if (ended_ && stream_.avail_in) throw incoming_filter_error("data after the end of the compressed stream");
    if (stream_.avail_out != 0) break;
  }
}

request_queue zlib_inflate_filter::process(request_queue& queue) {
  request_queue result;
  for (request_queue::request* r = queue.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    if (!b.size()) continue;
    stream_.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(b.data()));
    stream_.avail_in = static_cast<uInt>(b.size());
    pump(result);
  }
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return result;
}

gost_encrypt_filter::gost_encrypt_filter(const std::string& key, unsigned int sync[2], bool exchange) {
  init_crypto(crypto_, key, sync, exchange);
}

gost_encrypt_filter::~gost_encrypt_filter() { wipe(crypto_); }

request_queue gost_encrypt_filter::process(request_queue& queue) {
  request_queue copy = clone_request_queue(queue);
  for (request_queue::request* r = copy.first(); r; r = r->next()) {
    boost::asio::mutable_buffer b = static_cast<boost::asio::mutable_buffer>(*r);
    unsigned char* p = static_cast<unsigned char*>(b.data());
    crypto_.cfb_b_encrypt(p, p, b.size());
  }
  return copy;
}

gost_decrypt_filter::gost_decrypt_filter(const std::string& key, unsigned int sync[2], bool exchange) {
  init_crypto(crypto_, key, sync, exchange);
}

gost_decrypt_filter::~gost_decrypt_filter() { wipe(crypto_); }

request_queue gost_decrypt_filter::process(request_queue& queue) {
  for (request_queue::request* r = queue.first(); r; r = r->next()) {
    boost::asio::mutable_buffer b = static_cast<boost::asio::mutable_buffer>(*r);
    unsigned char* p = static_cast<unsigned char*>(b.data());
    crypto_.cfb_b_decrypt(p, p, b.size());
  }
  request_queue out;
  // Moves the requests over instead of copying them, so queue is left empty.
  out.append(queue);
  return out;
}

}  // namespace net2
