// Body writer of the HTTP client that collects the body in a string.
#pragma once

#include <string>

#include "kern/http.h"

namespace net_n {

class http_string_writer_t : public http_t::if_writer_t {
 public:
  // The most unpack() produces: the body comes from a server.
  static constexpr std::size_t unpack_limit = 64u << 20;

  http_string_writer_t();

  // (size_t)-1: the last byte already held.
  void restart_at(std::size_t n) override;
  void set_pos(std::size_t n) override;
  lstr_t buf_get(std::size_t n) override;
  void buf_free(lstr_t piece) override;
  void complete() override;

  // Replaces the text by its zlib expansion; compress_exception_shell_t
  // past unpack_limit bytes.
  void unpack();

  const std::string& str() const { return text; }

  timestamp_t started;
  timestamp_t finished;
  std::string text;
};

}  // namespace net_n
