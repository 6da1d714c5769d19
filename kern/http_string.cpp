/*
 * Collects a response body in one string. For each piece buf_get() grows the text and lends out
 * its tail, the client fills it, and buf_free() counts it in written; pos plus written is the end
 * of the valid data. unpack() is a separate step for a finished body.
 */
#include "kern/http_string.h"

#include <memory>

#include "kern/compress.h"
#include "kern/exceptions.h"

namespace net_n {

http_string_writer_t::http_string_writer_t()
    : started(timestamp_t::unset()), finished(timestamp_t::unset()) {
  only_ok_body = true;
}

void http_string_writer_t::restart_at(std::size_t n) {
  // With 1000 bytes held this gives 999, so the range still covers an existing byte.
  if (n == static_cast<std::size_t>(-1)) n = text.empty() ? 0 : text.size() - 1;
  restart_pos = n;
}

void http_string_writer_t::set_pos(std::size_t n) {
  pos = n;
  // Keeps the first n bytes for a resumed body and drops the rest.
  text.resize(n, '\0');
  started = finished = timestamp_t();
}

lstr_t http_string_writer_t::buf_get(std::size_t n) {
  const std::size_t at = pos + written;
  text.resize(at + n, '\0');
  // Valid only until text changes again.
  return lstr_t(n, &text[0] + at);
}

void http_string_writer_t::buf_free(lstr_t piece) {
  written += piece.size();
  text.resize(pos + written);
}

void http_string_writer_t::complete() {
  finished = timestamp_t();
  text.resize(pos + written);
}

void http_string_writer_t::unpack() {
  std::unique_ptr<if_compressor_t> z(if_compressor_t::create(text.size() * 2));
  // Fed in small pieces so that the size is checked while expanding: a
  // small hostile body can expand a thousandfold.
  const std::size_t piece = 8192;
  base_n::msg_queue_t out;
  std::size_t total = 0;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    base_n::msg_queue_t in;
    in.push(new base_n::req_t(lstr_t(text.size() - at < piece ? text.size() - at : piece, text.data() + at),
                              base_n::req_t::c_copy, 0));
    base_n::msg_queue_t part = z->expand(std::move(in), nullptr, nullptr);
    total += msgs_size(part.head);
    // Thrown before text is touched, so the packed body survives.
    if (total > unpack_limit)
      KERN_THROW(compress_exception_shell_t, "unpacked body exceeds %zu bytes", unpack_limit);
    out.append(part);
  }
  z.reset();
  text.clear();
  text.reserve(msgs_size(out.head));
  while (base_n::msg_t* m = out.pop()) {
    std::unique_ptr<base_n::msg_t> owned(m);
    if (base_n::req_t* r = dynamic_cast<base_n::req_t*>(m)) text.append(r->data, r->size);
  }
}

}  // namespace net_n
