/*
 * Runs queues of requests through zlib, compressing or expanding them with the stream object kept
 * for that direction. Both entry points hand their queue to one shared loop, which feeds the input
 * in bounded pieces, packs the output into new requests and asks for a sync flush with the last
 * piece. The streams keep their state from one call to the next, so the calls for one direction
 * must follow the order of the data.
 */
#include "kern/compress.h"

#include "kern/exceptions.h"

namespace net_n {

namespace {

// zlib takes at most this much input in one piece here.
constexpr std::size_t max_piece = 0xfffff;

}  // namespace

if_compressor_t* if_compressor_t::create(std::size_t chunk) { return new impl_compressor_t(chunk); }

impl_compressor_t::impl_compressor_t(std::size_t c)
    : chunk(c), deflater(new base_n::z_stream_t(true)), inflater(new base_n::z_stream_t(false)) {}

impl_compressor_t::~impl_compressor_t() {
  inflater.reset();
  deflater.reset();
}

base_n::msg_queue_t impl_compressor_t::compress(base_n::msg_queue_t in, std::size_t* produced,
                                                std::size_t* consumed) {
  return for_each(in, *deflater, produced, consumed);
}

base_n::msg_queue_t impl_compressor_t::expand(base_n::msg_queue_t in, std::size_t* produced,
                                              std::size_t* consumed) {
  return for_each(in, *inflater, produced, consumed);
}

base_n::msg_queue_t impl_compressor_t::for_each(base_n::msg_queue_t& in, base_n::z_stream_t& z,
                                                std::size_t* produced, std::size_t* consumed) {
  // Every queue here owns its messages, so an error leaving at any point
  // releases the result so far and the inputs not yet fed.
  base_n::msg_queue_t discard, work, result;
  std::size_t total = 0;
  while (base_n::msg_t* m = in.pop()) {
    base_n::req_t* r = dynamic_cast<base_n::req_t*>(m);
    // Requests without bytes are set aside first. An empty one at the end of the queue would
    // otherwise count as the last request, and the flush tied to the last piece would not be
    // issued.
    if (r && r->size) {
      total += r->size;
      work.push(m);
    } else {
      discard.push(m);
    }
  }

  // With chunk 1000, a total of 10000 gives buffers of 4096 + 512 = 4608 bytes, a total of 100
  // gives 112, and a total of 5 gives the minimum of 16.
  const std::size_t c = chunk > 4096 ? chunk : 4096;
  std::size_t out;
  if (c < total)
    out = c + c / 8;
  else
    out = total >= 16 ? total + total / 8 : 16;

  std::size_t made = 0, fed = 0;
  std::unique_ptr<base_n::req_t> open;
  while (base_n::msg_t* m = work.pop()) {
    std::unique_ptr<base_n::req_t> r(static_cast<base_n::req_t*>(m));
    const bool last_request = work.empty();
    std::size_t offset = 0;
    while (offset < r->size) {
      const std::size_t piece = r->size - offset < max_piece ? r->size - offset : max_piece;
      const bool last = last_request && offset + piece == r->size;
      const int flush = last ? Z_SYNC_FLUSH : Z_NO_FLUSH;
      z.next_in = reinterpret_cast<Bytef*>(r->data + offset);
      z.avail_in = static_cast<uInt>(piece);
      z.given += static_cast<d_uint32_t>(piece);
      for (;;) {
        // One buffer stays open across pieces and requests, so small outputs share it. It carries
        // the tag of the request being fed when it was opened.
        if (!open) {
          open.reset(new base_n::req_t(out, r->tag));
          z.next_out = reinterpret_cast<Bytef*>(open->data);
          z.avail_out = static_cast<uInt>(out);
        }
        const int rc = z.deflating ? z.deflate(flush) : z.inflate(flush);
        bool fine = rc == Z_OK;
        if (rc == Z_STREAM_END) fine = !z.deflating;
        // Output that exactly fills a buffer forces another call, which may find nothing left to
        // do. zlib reports that as Z_BUF_ERROR, which is no failure once the input is used up.
        if (rc == Z_BUF_ERROR) fine = z.avail_in == 0;
        if (!fine) base_n::z_stream_t::check(rc, z.name, z.msg, z.given, z.avail_in);
        if (z.avail_out) break;
        made += open->size;
        result.push(open.release());
      }
      if (z.avail_in)
        KERN_THROW(compress_exception_shell_t, "%s BUG avail_out=%d avail_in=%d flush=%d", z.name,
                   static_cast<int>(z.avail_out), static_cast<int>(z.avail_in), flush);
      fed += piece;
      offset += piece;
    }
  }
  if (open) {
    open->size = out - z.avail_out;
    if (open->size) {
      made += open->size;
      result.push(open.release());
    }
  }
  discard.clear();
  if (produced) *produced += made;
  if (consumed) *consumed += fed;
  return result;
}

}  // namespace net_n
