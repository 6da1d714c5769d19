// Whole-file restores, plain and gzip: any file either restores or raises
// the I/O error family. A plain restore gives the bytes as they are, and so
// does a compressed one of anything that does not start like gzip; what a
// compressed restore gives stays within its limit, is refused as too big
// under a limit one byte smaller, and packs and restores back to itself.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "kern/file_io.h"
#include "kern/lstr.h"

namespace {

// Enough for any seed; the limit path is what matters, not the size.
const size_t restore_fuzz_limit = size_t(1) << 20;

bool restore_fuzz_load(const std::string& path, bool compressed, size_t limit, std::string& out) {
  mbuf_t buf;
  try {
    file_io_t::restore(path.c_str(), buf, compressed, limit);
  } catch (io_error_exception_shell_t&) {
    return false;
  }
  out.assign(buf.size() ? buf.data() : "", buf.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vx_fuzz_scratch_t scratch("restore");
  static const std::string input = scratch.path("input");
  static const std::string packed = scratch.path("packed.gz");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vx_fuzz_scratch_t::write(input, data, size);

  std::string plain;
  VX_FUZZ_CHECK(restore_fuzz_load(input, false, restore_fuzz_limit, plain));
  VX_FUZZ_CHECK(plain == bytes);

  std::string inflated;
  if (!restore_fuzz_load(input, true, restore_fuzz_limit, inflated)) return 0;
  VX_FUZZ_CHECK(inflated.size() <= restore_fuzz_limit);
  const bool gzip_magic = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (!gzip_magic) VX_FUZZ_CHECK(inflated == bytes);
  if (!inflated.empty()) {
    std::string cut;
    VX_FUZZ_CHECK(!restore_fuzz_load(input, true, inflated.size() - 1, cut));
  }

  file_io_t::save(packed.c_str(), lstr_t(inflated), file_io_t::SAVE_GZIP);
  std::string back;
  VX_FUZZ_CHECK(restore_fuzz_load(packed, true, restore_fuzz_limit, back));
  VX_FUZZ_CHECK(back == inflated);
  return 0;
}
