// Stream compressors: a queue of requests in, a queue of deflated or
// inflated requests out. One zlib stream per direction lives as long as the
// compressor, so a connection's traffic forms one continuous compressed
// stream; every call ends on a sync-flush boundary.
#pragma once

#include <memory>

#include "kern/reqqueue.h"
#include "kern/zstream.h"

namespace net_n {

class if_compressor_t : public virtual if_root_t {
 public:
  ~if_compressor_t() override {}

  // A compressor whose output buffers are sized from the input, capped at
  // max(chunk, 4096) plus an eighth.
  static if_compressor_t* create(std::size_t chunk);

  // Both consume every input request and return the output. produced and
  // consumed (when not null) grow by the bytes put out and fed in.
  virtual base_n::msg_queue_t compress(base_n::msg_queue_t in, std::size_t* produced,
                                       std::size_t* consumed) = 0;
  virtual base_n::msg_queue_t expand(base_n::msg_queue_t in, std::size_t* produced,
                                     std::size_t* consumed) = 0;
};

class impl_compressor_t : public if_compressor_t {
 public:
  explicit impl_compressor_t(std::size_t chunk);
  ~impl_compressor_t() override;

  base_n::msg_queue_t compress(base_n::msg_queue_t in, std::size_t* produced,
                               std::size_t* consumed) override;
  base_n::msg_queue_t expand(base_n::msg_queue_t in, std::size_t* produced,
                             std::size_t* consumed) override;

 private:
  base_n::msg_queue_t for_each(base_n::msg_queue_t& in, base_n::z_stream_t& stream,
                               std::size_t* produced, std::size_t* consumed);

  std::size_t chunk;
  std::unique_ptr<base_n::z_stream_t> deflater;
  std::unique_ptr<base_n::z_stream_t> inflater;
};

}  // namespace net_n
