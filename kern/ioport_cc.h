// Port mix-ins that give a socket-layer port its traffic transformations:
// GOST cipher feedback per direction and a zlib stream compressor, applied
// (compress, then encrypt outgoing; decrypt, then expand incoming) once the
// port has been activated.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kern/compress.h"
#include "kern/gost.h"
#include "kern/ioport.h"

namespace net_n {

// Both synchro words after encryption is switched off with exchange set:
// tells the peer that no synchro follows. Every build uses this value.
constexpr d_uint32_t no_crypt_sync_marker = 0x4E4F4345u;

class ioport_allow_cc_t : public base_n::if_ioport_t {
 public:
  ioport_allow_cc_t();
  ~ioport_allow_cc_t() override;

  // On: a new context with a random synchro and the key of the text up to
  // its first NUL. exchange: sync receives the synchro enciphered for the
  // peer; else sync holds the peer's words, deciphered here into the synchro.
  // Off: exchange fills sync with the marker. Always clears the activation.
  void do_crypt(bool on, d_uint32_t* sync, const std::string& key, bool exchange) override;
  bool do_crypt() const override { return rx_cipher != nullptr; }
  // On: a compressor sized for chunk plus an eighth.
  void do_compress(bool on, std::size_t chunk) override;
  bool do_compress() const override { return compressor != nullptr; }
  void activate() override { active = true; }

  bool is_active() const { return active; }
  void deactivate() { active = false; }

  // The queue to write and the byte counts of one pass (produced for the
  // wire, plain consumed). Unchanged, with its total in both, before activation.
  base_n::msg_queue_t compress_and_encrypt(base_n::msg_queue_t q, std::size_t& produced,
                                           std::size_t& consumed);
  // The queue to deliver; q is left empty.
  base_n::msg_queue_t decrypt_and_expand(base_n::msg_queue_t& q);

 protected:
  std::unique_ptr<gost_crypto_t> rx_cipher;
  std::unique_ptr<gost_crypto_t> tx_cipher;
  std::unique_ptr<if_compressor_t> compressor;
  std::atomic<bool> active;
};

// For ports that support neither transformation: every switch is refused.
class ioport_deny_cc_t : public base_n::if_ioport_t {
 public:
  void do_crypt(bool on, d_uint32_t* sync, const std::string& key, bool exchange) override;
  bool do_crypt() const override;
  void do_compress(bool on, std::size_t chunk) override;
  bool do_compress() const override;
  void activate() override;
  bool send_activate(base_n::msg_queue_t q) override;
};

}  // namespace net_n
