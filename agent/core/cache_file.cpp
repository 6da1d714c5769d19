#include "agent/core/cache_file.h"

#include <stdexcept>

#include "agent/core/utils.h"
#include "kern/gost.h"

namespace {

std::string run_cfb(const std::string& key_text, const std::string& in, bool encrypt) {
  if (in.empty()) return std::string();
  gost_crypto_t ctx;  // zero synchro
  ctx.set_key(key_text.data(), key_text.size());
  std::string out(in.size(), '\0');
  const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
  unsigned char* dst = reinterpret_cast<unsigned char*>(&out[0]);
  if (encrypt)
    ctx.cfb_b_encrypt(src, dst, in.size());
  else
    ctx.cfb_b_decrypt(src, dst, in.size());
  return out;
}

}  // namespace

std::string gost_cfb_encrypt(const std::string& key_text, const std::string& plain) {
  return run_cfb(key_text, plain, true);
}

std::string gost_cfb_decrypt(const std::string& key_text, const std::string& cipher) {
  return run_cfb(key_text, cipher, false);
}

void store_encrypted(const std::string& path, const std::string& key_text,
                     const std::string& payload) {
  std::string digest;
  store_encrypted(path, key_text, payload, digest);
}

void store_encrypted(const std::string& path, const std::string& key_text,
                     const std::string& payload, std::string& digest) {
  // Never written larger than load_encrypted reads back: an entry that
  // could not load would be lost at the next start.
  if (payload.size() > max_cache_entry_size - 32)
    throw std::runtime_error("Entry of " + std::to_string(payload.size()) + " bytes is above the bound of " +
                             std::to_string(max_cache_entry_size - 32) + " bytes: " + path);
  digest = md5_hex(payload);
  replace_file(path, gost_cfb_encrypt(key_text, digest + payload), 0600);
}

std::string load_encrypted(const std::string& path, const std::string& key_text) {
  std::string digest;
  return load_encrypted(path, key_text, digest);
}

std::string load_encrypted(const std::string& path, const std::string& key_text, std::string& digest) {
  const std::string plain = gost_cfb_decrypt(key_text, read_whole_file(path, max_cache_entry_size));
  std::string payload = plain.substr(32);
  digest = plain.substr(0, 32);
  if (md5_hex(payload) != digest) throw std::runtime_error("Stored key digest mismatch");
  return payload;
}
