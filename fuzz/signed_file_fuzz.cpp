// Signed files: any bytes get one of the four answers of the check (valid,
// not signed, content changed, bad signature) from a fixed key, the same
// from memory and from a file, and the precomputed-table check agrees with
// the plain one on every signature the trailer carries.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/gost_sign.h"

namespace {

// The private key the seed corpus was signed with; only its public point
// matters here.
const unsigned int signed_file_fuzz_d[8] = {0x0badc0de, 0x12345678, 0x9abcdef0, 0x0f1e2d3c,
                                            0x4b5a6978, 0x01020304, 0x05060708, 0x00c0ffee};

struct signed_file_fuzz_state_t {
  vx_fuzz_scratch_t scratch{"signed-file"};
  std::string path = scratch.path("signed.bin");
  unsigned int x[8];
  unsigned int y[8];
  signed_file_fuzz_state_t() {
    VX_FUZZ_CHECK(public_from_private(gost_curve_production, signed_file_fuzz_d, x, y));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static signed_file_fuzz_state_t state;
  static gost_signature_t* tabled = [] {
    gost_signature_t* key = new gost_signature_t(state.x, state.y);
    key->create_table();
    return key;
  }();

  gost_signature_t key(state.x, state.y);
  const int code = key.check_file(data, size);
  VX_FUZZ_CHECK(code >= 0 && code <= 3);
  if (code == 0 || code == 3) VX_FUZZ_CHECK(tabled->check_by_table(key.H, key.R, key.S) == (code == 0 ? 0 : 1));

  vx_fuzz_scratch_t::write(state.path, data, size);
  gost_signature_t from_file(state.x, state.y);
  VX_FUZZ_CHECK(from_file.check_file(state.path.c_str()) == code);
  return 0;
}
