/*
 * Passes a port's outgoing message queues through compression and then the GOST cipher, and
 * incoming queues through the reverse steps. do_crypt and do_compress set up the stages and clear
 * the active flag, so queues go through unchanged until activate() is called. Each direction keeps
 * its own cipher object, since cipher feedback depends on the bytes that went before. The deny
 * variant throws from every method.
 */
#include "kern/ioport_cc.h"

#include <cstring>

#include "kern/exceptions.h"

namespace net_n {

ioport_allow_cc_t::ioport_allow_cc_t() : active(false) {}

ioport_allow_cc_t::~ioport_allow_cc_t() {
  compressor.reset();
  tx_cipher.reset();
  rx_cipher.reset();
}

void ioport_allow_cc_t::do_crypt(bool on, d_uint32_t* sync, const std::string& key,
                                 bool exchange) {
  // Cleared before the ciphers change: if a later step throws, both passes go on returning queues
  // untouched until activate() is called.
  active = false;
  if (!on) {
    if (exchange && sync) sync[0] = sync[1] = no_crypt_sync_marker;
    tx_cipher.reset();
    rx_cipher.reset();
    return;
  }
  std::unique_ptr<gost_crypto_t> c(new gost_crypto_t());
  c->random_sync();
  c->set_key(key.c_str(), std::strlen(key.c_str()));
  if (exchange) {
    unsigned int words[2] = {c->sync[0], c->sync[1]};
    c->encrypt_block(words, words);
    sync[0] = words[0];
    sync[1] = words[1];
  } else {
    // The peer's words are deciphered with the new context and then replace its random synchro, so
    // with equal keys both ends start from the same value.
    unsigned int words[2] = {sync[0], sync[1]};
    c->decrypt_block(words, words);
    sync[0] = words[0];
    sync[1] = words[1];
    c->set_sync(words);
  }
  // Copy before the move, which leaves c null. If this allocation throws, the old ciphers are
  // still in place.
  std::unique_ptr<gost_crypto_t> tx(new gost_crypto_t(*c));
  rx_cipher = std::move(c);
  tx_cipher = std::move(tx);
}

void ioport_allow_cc_t::do_compress(bool on, std::size_t chunk) {
  active = false;
  if (on)
    compressor.reset(if_compressor_t::create(chunk + chunk / 8));
  else
    compressor.reset();
}

base_n::msg_queue_t ioport_allow_cc_t::compress_and_encrypt(base_n::msg_queue_t q,
                                                            std::size_t& produced,
                                                            std::size_t& consumed) {
  if (!active) {
    produced = consumed = msgs_size(q.head);
    return q;
  }
  base_n::msg_queue_t result;
  if (compressor) {
    produced = consumed = 0;
    result = compressor->compress(std::move(q), &produced, &consumed);
  } else {
    produced = consumed = msgs_size(q.head);
    result = std::move(q);
  }
  if (!tx_cipher) return result;
  if (compressor) {
    // Compressed output owns its storage: encipher in place.
    for (base_n::msg_t* m = result.head; m; m = m->Next == m ? nullptr : m->Next)
      if (base_n::req_t* r = dynamic_cast<base_n::req_t*>(m))
        tx_cipher->cfb_b_encrypt(reinterpret_cast<unsigned char*>(r->data),
                                 reinterpret_cast<unsigned char*>(r->data), r->size);
    return result;
  }
  // The caller's bytes may be borrowed: encipher into copies of our own.
  base_n::msg_queue_t out;
  // old frees each popped message at the end of its turn, also on continue. A message that is not
  // a req_t is dropped here, whereas the in-place loop above leaves it in the queue.
  while (base_n::msg_t* m = result.pop()) {
    std::unique_ptr<base_n::msg_t> old(m);
    base_n::req_t* r = dynamic_cast<base_n::req_t*>(m);
    if (!r) continue;
    base_n::req_t* c = new base_n::req_t(r->size, r->tag);
    out.push(c);
    tx_cipher->cfb_b_encrypt(reinterpret_cast<const unsigned char*>(r->data),
                             reinterpret_cast<unsigned char*>(c->data), r->size);
  }
  return out;
}

base_n::msg_queue_t ioport_allow_cc_t::decrypt_and_expand(base_n::msg_queue_t& q) {
  base_n::msg_queue_t in(std::move(q));
  if (!active) return in;
  if (rx_cipher) {
    // The walk ends at a message whose Next is itself as well as at null.
    for (base_n::msg_t* m = in.head; m; m = m->Next == m ? nullptr : m->Next)
      if (base_n::req_t* r = dynamic_cast<base_n::req_t*>(m))
        if (r->data)
          rx_cipher->cfb_b_decrypt(reinterpret_cast<unsigned char*>(r->data),
                                   reinterpret_cast<unsigned char*>(r->data), r->size);
  }
  // Expansion comes last because the sending side compresses before it encrypts.
  if (compressor) return compressor->expand(std::move(in), nullptr, nullptr);
  return in;
}

void ioport_deny_cc_t::do_crypt(bool, d_uint32_t*, const std::string&, bool) {
  KERN_THROW(BUG_exception_shell_t, "This type of ioport doesn`t support crypt");
}

bool ioport_deny_cc_t::do_crypt() const {
  KERN_THROW(BUG_exception_shell_t, "This type of ioport doesn`t support crypt");
}

void ioport_deny_cc_t::do_compress(bool, std::size_t) {
  KERN_THROW(BUG_exception_shell_t, "This type of ioport doesn`t support compress");
}

bool ioport_deny_cc_t::do_compress() const {
  KERN_THROW(BUG_exception_shell_t, "This type of ioport doesn`t support compress");
}

void ioport_deny_cc_t::activate() {
  KERN_THROW(BUG_exception_shell_t, "This type of ioport doesn`t support compress");
}

bool ioport_deny_cc_t::send_activate(base_n::msg_queue_t) {
  KERN_THROW(BUG_exception_shell_t, "This type of ioport doesn`t support compress");
}

}  // namespace net_n
