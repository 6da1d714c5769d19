/*
 * Builds and reads the enciphered record stream of a cache entry's journal. Writer and reader
 * share one record layout: add_record makes the plain form, and read_journal checks the same
 * fields in the same order. A journal_writer_t runs a single cipher state through start and each
 * later append, so its output must reach the file in the order it was made. The reader deciphers
 * the whole file in one pass, then walks it record by record and stops at the first that fails a
 * check.
 */
#include "agent/core/cache_journal.h"


#include "agent/core/utils.h"
#include "kern/md5.h"

namespace {

const char header_text[] = "vexil-journal 1 ";
const std::size_t length_digits = 8;
const std::size_t digest_digits = 32;
const std::size_t record_head = length_digits + digest_digits;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Eight lower-case hex digits, as the writer writes them.
bool read_length(const std::string& plain, std::size_t at, std::size_t& length) {
  // The caller makes sure that eight bytes exist from at on. "0000001a" gives 1 * 16 + 10 = 26.
  length = 0;
  for (std::size_t i = at; i < at + length_digits; ++i) {
    const char c = plain[i];
    if (!lower_hex(c)) return false;
    length = length * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return true;
}

gost_crypto_t keyed(const std::string& key_text) {
  gost_crypto_t cipher;  // zero synchro
  cipher.set_key(key_text.data(), key_text.size());
  return cipher;
}

}  // namespace

namespace {

// Appends a record's plain form to plain.
void add_record(std::string& plain, const std::string& body) {
  static const char digits[] = "0123456789abcdef";
  char length[length_digits];
  std::size_t n = body.size();
  // Fills the digits from the last to the first, four bits a step: 26 puts 'a' at index 7, '1' at
  // index 6 and '0' in the rest.
  for (std::size_t i = length_digits; i-- > 0; n >>= 4) length[i] = digits[n & 15];
  md5_t md5;
  // The length digits go into the digest before the body, the order in which read_journal joins
  // them for its check.
  md5.update(length_digits, length);
  md5.update(body.size(), body.data());
  md5.final();
  plain.append(length, length_digits);
  plain.append(md5.hex_digest(), digest_digits);
  plain += body;
}

}  // namespace

std::string journal_record(const std::string& body) {
  std::string record;
  add_record(record, body);
  return record;
}

std::string journal_header(const std::string& base) { return header_text + base; }

journal_content_t read_journal(const std::string& key_text, const std::string& file_bytes) {
  journal_content_t out;
  std::string plain(file_bytes.size(), '\0');
  if (!file_bytes.empty()) {
    gost_crypto_t cipher = keyed(key_text);
    cipher.cfb_b_decrypt(reinterpret_cast<const unsigned char*>(file_bytes.data()),
                         reinterpret_cast<unsigned char*>(&plain[0]), file_bytes.size());
  }
  std::size_t at = 0;
  bool first = true;
  for (;;) {
    // at never passes the end of plain, so the subtraction cannot wrap. An empty file stops here,
    // with no header.
    if (plain.size() - at < record_head) break;
    std::size_t length = 0;
    if (!read_length(plain, at, length)) break;
    // Compared by subtraction so that a huge length cannot overflow a sum. In a 100-byte file the
    // first body can have at most 60 bytes.
    if (length > plain.size() - at - record_head) break;
    const std::string body = plain.substr(at + record_head, length);
    if (plain.compare(at + length_digits, digest_digits, md5_hex(plain.substr(at, length_digits) + body)) != 0)
      break;
    if (first) {
      // The terminating NUL is not counted: 16 bytes of text and 32 of digest make a header body
      // of 48 bytes, and a header record of 88.
      const std::size_t prefix = sizeof header_text - 1;
      if (body.size() != prefix + digest_digits || body.compare(0, prefix, header_text) != 0) break;
      bool base_ok = true;
      for (std::size_t i = prefix; i < body.size(); ++i) base_ok = base_ok && lower_hex(body[i]);
      if (!base_ok) break;
      out.header = true;
      out.base = body.substr(prefix);
      first = false;
    } else {
      out.records.push_back(body);
    }
    at += record_head + length;
    // Moves only once a record has passed its checks, so it stays on a record boundary.
    out.valid_bytes = at;
  }
  if (!out.header) {
    out.valid_bytes = 0;
    out.records.clear();
  }
  out.dropped_bytes = file_bytes.size() - out.valid_bytes;
  // Looks at the file's raw bytes, not the deciphered ones, since the room was never enciphered.
  out.dropped_room = out.header && out.dropped_bytes &&
                     file_bytes.find_first_not_of('\0', out.valid_bytes) == std::string::npos;
  return out;
}

journal_writer_t::journal_writer_t(const std::string& key_text) : cipher_(keyed(key_text)) {}

std::string journal_writer_t::encipher(const std::string& plain) {
  std::string out(plain.size(), '\0');
  if (!plain.empty())
    cipher_.cfb_b_encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                          reinterpret_cast<unsigned char*>(&out[0]), plain.size());
  return out;
}

// Has to be the writer's first output, because the reader takes the first record for the header.
std::string journal_writer_t::start(const std::string& base) {
  return encipher(journal_record(journal_header(base)));
}

std::string journal_writer_t::append(const std::vector<std::string>& bodies) {
  std::string out(size_of(bodies), '\0');
  append_to(bodies, &out[0]);
  return out;
}

// CFB keeps the length, so plain sizes serve for enciphered ones: bodies of 5 and 0 bytes need 45
// + 40 = 85.
std::size_t journal_writer_t::size_of(const std::vector<std::string>& bodies) {
  std::size_t n = 0;
  for (const std::string& b : bodies) n += record_head + b.size();
  return n;
}

void journal_writer_t::append_to(const std::vector<std::string>& bodies, char* out) {
  plain_.clear();
  for (const std::string& b : bodies) add_record(plain_, b);
  if (!plain_.empty())
    cipher_.cfb_b_encrypt(reinterpret_cast<const unsigned char*>(plain_.data()), reinterpret_cast<unsigned char*>(out),
                          plain_.size());
  // A large group's plain text is not kept between appends.
  if (plain_.capacity() > 4096) std::string().swap(plain_);
}
