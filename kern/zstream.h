// Owner of one zlib deflate or inflate stream, and the mapping of zlib result
// codes onto the base library's error families.
#pragma once

#include <zlib.h>

#include "kern/amtypes.h"

namespace base_n {

class z_stream_t : public virtual if_root_t, private z_stream_s {
 public:
  // A deflating stream compresses at level 9.
  explicit z_stream_t(bool deflating);
  ~z_stream_t() override;

  z_stream_t(const z_stream_t&) = delete;
  z_stream_t& operator=(const z_stream_t&) = delete;

  // One zlib call; the result code is returned unchecked.
  int deflate(int flush);
  int inflate(int flush);

  // Returns for Z_OK, raises the matching error for any other code. given
  // and avail give the position (given - avail); a negative one is left out.
  static void check(int code, const char* name, const char* msg, d_uint32_t given,
                    d_uint32_t avail);

  // The owner feeds and drains the stream through these fields directly.
  using z_stream_s::avail_in;
  using z_stream_s::avail_out;
  using z_stream_s::msg;
  using z_stream_s::next_in;
  using z_stream_s::next_out;
  using z_stream_s::total_in;
  using z_stream_s::total_out;

  // Input bytes handed to the stream so far (raised by the owner).
  d_uint32_t given;
  bool deflating;
  const char* name;
};

}  // namespace base_n
