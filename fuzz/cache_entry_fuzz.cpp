// Encrypted cache entries. Any stored file either decrypts to a payload
// whose digest matches or is refused with "Stored key digest mismatch" (or
// std::out_of_range when it is shorter than the digest); any payload stores
// to an entry that loads back to it, also when a writer makes it piece by
// piece, and a store with one byte changed is refused.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "agent/core/cache_file.h"
#include "agent/core/utils.h"
#include "fuzz/fuzz_target.h"

namespace {

// Entries other than the credentials and the registry are keyed with the
// cache directory's inode number; the seed corpus was written with this one.
const char cache_entry_fuzz_key[] = "1234567";

bool cache_entry_fuzz_load(const std::string& path, std::string& payload, size_t stored_size) {
  try {
    payload = load_encrypted(path, cache_entry_fuzz_key);
    return true;
  } catch (const std::out_of_range&) {
    VX_FUZZ_CHECK(stored_size < 32);
  } catch (const std::runtime_error& e) {
    VX_FUZZ_CHECK(std::string(e.what()) == "Stored key digest mismatch");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vx_fuzz_scratch_t scratch("cache-entry");
  static const std::string stored = scratch.path("entry");
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  vx_fuzz_scratch_t::write(stored, data, size);
  std::string payload;
  if (cache_entry_fuzz_load(stored, payload, size)) {
    VX_FUZZ_CHECK(payload.size() + 32 == size);
    VX_FUZZ_CHECK(gost_cfb_encrypt(cache_entry_fuzz_key, gost_cfb_decrypt(cache_entry_fuzz_key, bytes)) == bytes);
  }

  store_encrypted(stored, cache_entry_fuzz_key, bytes);
  std::string back;
  VX_FUZZ_CHECK(cache_entry_fuzz_load(stored, back, size + 32));
  VX_FUZZ_CHECK(back == bytes);

  // The same payload made by a writer, in uneven pieces, gives the same file.
  const std::string whole = read_whole_file(stored);
  std::string digest;
  std::size_t made = 0;
  store_encrypted(
      stored, cache_entry_fuzz_key,
      [&bytes](std::ostream& out) {
        for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1)
          out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(step, bytes.size() - at)));
      },
      digest, made);
  VX_FUZZ_CHECK(made == size && read_whole_file(stored) == whole);

  std::string damaged = read_whole_file(stored);
  VX_FUZZ_CHECK(damaged.size() == size + 32);
  damaged[size % damaged.size()] ^= 0x01;
  vx_fuzz_scratch_t::write(stored, damaged.data(), damaged.size());
  VX_FUZZ_CHECK(!cache_entry_fuzz_load(stored, back, damaged.size()));
  return 0;
}
