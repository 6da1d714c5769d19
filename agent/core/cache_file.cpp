#include "agent/core/cache_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "agent/core/utils.h"
#include "kern/fdio.h"
#include "kern/gost.h"
#include "kern/logger.h"
#include "kern/md5.h"

namespace {

const std::size_t digest_size = 32;
// The part of an entry that is digested, or enciphered and written, at a
// time: a whole entry (a queue's archive of up to 64 MiB) is never held in
// a second and third copy beside its payload.
const std::size_t piece_size = std::size_t(64) << 10;

unsigned char* bytes_of(char* p) { return reinterpret_cast<unsigned char*>(p); }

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

// Takes a payload in pieces of piece_size: digests and counts it, and for a
// file, writes the entry: the digest given first, then the payload, the
// whole enciphered as one stream (the cipher's state runs on from piece to
// piece), each piece in place in the one buffer.
class entry_sink_t : public std::streambuf {
 public:
  entry_sink_t() : piece_(piece_size) { setp(piece_.data(), piece_.data() + piece_.size()); }

  entry_sink_t(const std::string& key_text, const std::string& digest, kern_n::file_replacement_t& file)
      : entry_sink_t() {
    ctx_.set_key(key_text.data(), key_text.size());
    file_ = &file;
    std::memcpy(pbase(), digest.data(), digest_size);
    pbump(static_cast<int>(digest_size));
    header_ = digest_size;
  }

  entry_sink_t(const entry_sink_t&) = delete;
  entry_sink_t& operator=(const entry_sink_t&) = delete;

  // The payload's bytes so far.
  std::size_t size() const { return size_ + static_cast<std::size_t>(pptr() - pbase()) - header_; }
  // Once every piece is handed on.
  std::string hex_digest() {
    md5_.final();
    return md5_.hex_digest();
  }
  // The system error of a failed write of the file; 0 while none failed.
  int write_error() const { return write_error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!hand_on()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return hand_on() ? 0 : -1; }

 private:
  bool hand_on() {
    if (write_error_) return false;
    char* const begin = pbase();
    const std::size_t n = static_cast<std::size_t>(pptr() - begin);
    md5_.update(n - header_, begin + header_);
    size_ += n - header_;
    header_ = 0;
    if (file_ && n) {
      ctx_.cfb_b_encrypt(bytes_of(begin), bytes_of(begin), n);
      if (!file_->write(begin, n)) {
        write_error_ = errno ? errno : EIO;
        return false;
      }
    }
    setp(begin, begin + piece_.size());
    return true;
  }

  std::vector<char> piece_;
  md5_t md5_;
  std::size_t size_ = 0;
  // The digest bytes at the start of the first piece, not part of the
  // payload.
  std::size_t header_ = 0;
  gost_crypto_t ctx_;  // zero synchro
  kern_n::file_replacement_t* file_ = nullptr;
  int write_error_ = 0;
};

void check_entry_size(const std::string& path, std::size_t size) {
  // Never written larger than load_encrypted reads back: an entry that
  // could not load would be lost at the next start.
  if (size > max_cache_entry_size - digest_size)
    throw std::runtime_error("Entry of " + std::to_string(size) + " bytes is above the bound of " +
                             std::to_string(max_cache_entry_size - digest_size) + " bytes: " + path);
}

// Writes the entry of a payload whose digest and size are known through a
// temporary file; recheck: digest the payload again as it goes, and commit
// only when it matches.
void write_entry(const std::string& path, const std::string& key_text, const payload_writer_t& write,
                 const std::string& digest, std::size_t size, bool recheck) {
  kern_n::file_replacement_t file(path, 0600);
  if (!file.create()) throw_replace_failure(path, file.failed_step(), errno);
  entry_sink_t sink(key_text, digest, file);
  std::ostream out(&sink);
  try {
    write(out);
    out.flush();
  } catch (...) {
    // A failed write stops an archive with an exception of its own; the
    // file's error is the one to report. The temporary goes with file.
    if (sink.write_error()) throw_replace_failure(path, kern_n::file_step_t::write, sink.write_error());
    throw;
  }
  if (sink.write_error()) throw_replace_failure(path, kern_n::file_step_t::write, sink.write_error());
  if (!out || sink.size() != size || (recheck && sink.hex_digest() != digest)) {
    KERN_LOG(LL_ERROR, "Cannot write %s: its text came out otherwise the second time", path.c_str());
    throw std::runtime_error("Failed to write file " + path);
  }
  if (!file.commit()) throw_replace_failure(path, file.failed_step(), errno);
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
  check_entry_size(path, payload.size());
  digest = md5_hex(payload);
  write_entry(path, key_text, [&payload](std::ostream& out) { out.write(payload.data(), payload.size()); },
              digest, payload.size(), false);
}

void store_encrypted(const std::string& path, const std::string& key_text, const payload_writer_t& write,
                     std::string& digest, std::size_t& size) {
  entry_sink_t counted;
  {
    std::ostream out(&counted);
    write(out);
    out.flush();
    if (!out) {
      KERN_LOG(LL_ERROR, "Cannot write %s: its content could not be made", path.c_str());
      throw std::runtime_error("Failed to write file " + path);
    }
  }
  check_entry_size(path, counted.size());
  const std::string made = counted.hex_digest();
  write_entry(path, key_text, write, made, counted.size(), true);
  digest = made;
  size = counted.size();
}

std::string load_encrypted(const std::string& path, const std::string& key_text) {
  std::string digest;
  return load_encrypted(path, key_text, digest);
}

// Deciphered in place and the payload moved down over the digest: a whole
// queue's entry is held once while it loads.
std::string load_encrypted(const std::string& path, const std::string& key_text, std::string& digest) {
  std::string data = read_whole_file(path, max_cache_entry_size);
  // Shorter than the digest: an empty file (one cut to nothing from
  // outside, or a disk that lost it) or one cut short. Said in words of our
  // own: the message reaches the log and the name of the file kept aside.
  if (data.empty()) throw std::out_of_range("Stored entry is empty");
  if (data.size() < digest_size)
    throw std::out_of_range("Stored entry is cut short: " + std::to_string(data.size()) + " bytes, less than its " +
                            std::to_string(digest_size) + "-byte digest");
  gost_crypto_t ctx;  // zero synchro
  ctx.set_key(key_text.data(), key_text.size());
  ctx.cfb_b_decrypt(bytes_of(&data[0]), bytes_of(&data[0]), data.size());
  std::string stored(data, 0, digest_size);
  data.erase(0, digest_size);
  if (md5_hex(data) != stored) throw std::runtime_error("Stored key digest mismatch");
  digest.swap(stored);
  return data;
}
