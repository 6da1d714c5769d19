// Engine images: the version walk reads only inside the image, whatever its
// offsets say, and either gives a version or raises std::runtime_error.
#include <stdexcept>

#include "agent/services/engine_version.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine_memory_image_t image(data, size);
  try {
    const d_uint32_t v = engine_version_of(image);
    VX_FUZZ_CHECK(v <= 0xffffu * 100 + 0xffffu);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
