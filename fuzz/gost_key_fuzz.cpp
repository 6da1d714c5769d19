// Key files: any text either loads as a public key (in memory) or a private
// key (from a file, plain or gzip) or raises the key or number error
// families (or the I/O family for the file). A key that loads with a full
// 36-character id writes a key file that loads back to the same key.
#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "kern/gost_sign.h"

namespace {

bool gost_key_fuzz_full_id(const gost_signature_t& key) { return strnlen(key.id, sizeof key.id) == 36; }

void gost_key_fuzz_public(const std::string& text) {
  gost_signature_t key;
  try {
    key.load_pub_buf(text.data(), text.size());
  } catch (gost_key_exception_shell_t&) {
    return;
  } catch (number_format_exception_shell_t&) {
    return;
  }
  VX_FUZZ_CHECK(key.state == 0);
  if (!gost_key_fuzz_full_id(key)) return;
  std::string stored;
  key.pub_as_string(stored);
  gost_signature_t back;
  back.load_pub_buf(stored.data(), stored.size());
  VX_FUZZ_CHECK(std::strcmp(back.id, key.id) == 0);
  VX_FUZZ_CHECK(std::memcmp(back.X, key.X, sizeof key.X) == 0);
  VX_FUZZ_CHECK(std::memcmp(back.Y, key.Y, sizeof key.Y) == 0);
}

void gost_key_fuzz_private(const std::string& input, const std::string& again) {
  gost_signature_t key;
  try {
    key.load_pri(input.c_str());
  } catch (gost_key_exception_shell_t&) {
    return;
  } catch (number_format_exception_shell_t&) {
    return;
  } catch (io_error_exception_shell_t&) {
    return;
  }
  VX_FUZZ_CHECK(key.state == 1 || key.state == 2);
  if (!gost_key_fuzz_full_id(key)) return;
  for (bool compressed : {false, true}) {
    key.save_pri(again.c_str(), compressed);
    gost_signature_t back;
    back.load_pri(again.c_str());
    VX_FUZZ_CHECK(back.state == key.state);
    VX_FUZZ_CHECK(std::strcmp(back.id, key.id) == 0);
    VX_FUZZ_CHECK(std::memcmp(back.D, key.D, sizeof key.D) == 0);
    if (key.state == 2) {
      VX_FUZZ_CHECK(std::memcmp(back.X, key.X, sizeof key.X) == 0);
      VX_FUZZ_CHECK(std::memcmp(back.Y, key.Y, sizeof key.Y) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vx_fuzz_scratch_t scratch("gost-key");
  static const std::string input = scratch.path("input.key");
  static const std::string again = scratch.path("again.key");
  const std::string text(reinterpret_cast<const char*>(data), size);
  gost_key_fuzz_public(text);
  vx_fuzz_scratch_t::write(input, data, size);
  gost_key_fuzz_private(input, again);
  return 0;
}
