// Key files and signed files of gost_signature_t.
#include <cstdio>
#include <cstring>
#include <string>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/file_io.h"
#include "kern/gost_hash.h"
#include "kern/gost_sign.h"
#include "kern/lstr.h"
#include "kern/mmap.h"

namespace {

const char pub_header[] = "; Vexil (R) Public key file\n; Do not edit!\n";
const char pri_header[] = "; Vexil (R) Private key file\n; Do not edit!\n";
const char end_marker[] = "\n; ***EOF***\n";
const size_t end_len = sizeof end_marker - 1;  // 13
const size_t id_len = 36;
const size_t hex_len = 64;
const size_t pub_body = id_len + 1 + hex_len + 1 + hex_len;  // 166
const size_t pri_body_d = id_len + 1 + hex_len;              // 101
const size_t pri_body_dxy = pri_body_d + 1 + hex_len + 1 + hex_len;  // 231

const size_t trailer_size = 108;

// Key errors name this unit as their source.
#define GOST_KEY_THROW(...)                                    \
  do {                                                         \
    gost_key_exception_shell_t gost_e_(__VA_ARGS__);           \
    gost_e_.make_reason("gost-sign", __LINE__, nullptr);       \
    throw gost_e_;                                             \
  } while (0)

// The public and private texts share this check of frame and size.
bool framed(const char* text, size_t length, const char* header, size_t body) {
  const size_t hl = std::strlen(header);
  if (length != hl + body + end_len) return false;
  return std::memcmp(text, header, hl) == 0 &&
         std::memcmp(text + length - end_len, end_marker, end_len) == 0;
}

// One word of a key field through the slice parser. That parser also takes
// leading blanks, a sign and a "0x" prefix, and a minus sign would silently
// negate the word: a key field holds digits only, so anything else is refused
// with the parser's own message.
unsigned int key_word(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (hex_value(p[i]) < 0)
      KERN_THROW(number_format_exception_shell_t,
                 "invalid symbol \\x%02X in scanned number \"%s\" at position #%lu",
                 static_cast<unsigned>(static_cast<unsigned char>(p[i])), std::string(p, n).c_str(),
                 static_cast<unsigned long>(i + 1));
  return static_cast<unsigned int>(lstr_t(n, p).toul(16));
}

// Eight groups of eight hex digits, each cut at a NUL it may hold.
void read_words(unsigned int words[8], const char* p, const char* label) {
  point_t marker(__FILE__, __LINE__, label, false);
  for (int i = 0; i < 8; ++i) {
    const char* g = p + 8 * i;
    const void* nul = std::memchr(g, '\0', 8);
    const size_t n = nul ? static_cast<const char*>(nul) - g : 8;
    words[i] = key_word(g, n);
  }
}

void put_be(unsigned char* out, const unsigned int w[8]) {
  for (int i = 0; i < 8; ++i) {
    const unsigned int v = w[7 - i];
    out[4 * i] = static_cast<unsigned char>(v >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(v >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(v >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(v);
  }
}

void get_be(const unsigned char* in, unsigned int w[8]) {
  for (int i = 0; i < 8; ++i)
    w[7 - i] = unsigned(in[4 * i]) << 24 | unsigned(in[4 * i + 1]) << 16 |
               unsigned(in[4 * i + 2]) << 8 | in[4 * i + 3];
}

void hash_bytes(const unsigned char* p, size_t n, unsigned int out[8]) {
  gost_hash_t h;
  h.update(p, n);
  h.digest(out);
}

// A key file holds a header, an id and at most three numbers in hex: a few
// hundred bytes. Anything much longer is not a key, and is never inflated
// whole (a small gzip of zeros could otherwise take gigabytes).
const size_t key_file_limit = 65536;

void read_whole(const char* path, mbuf_t& buf) { file_io_t::restore(path, buf, true, key_file_limit); }

}  // namespace

void gost_signature_t::unsigned_arr8_as_string(const unsigned int words[8], std::string& out) {
  char buf[9];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", words[i]);
    out.append(buf, 8);
  }
}

void gost_signature_t::unsigned_arr8_from_string(unsigned int words[8], const char* text,
                                                 int length) {
  if (length != 64) GOST_KEY_THROW("string length is %u, expected 64", unsigned(length));
  for (int i = 0; i < 8; ++i) words[i] = key_word(text + 8 * i, 8);
}

void gost_signature_t::save_pub(std::string& out) const {
  out += '\n';
  unsigned_arr8_as_string(X, out);
  out += '\n';
  unsigned_arr8_as_string(Y, out);
}

void gost_signature_t::pub_as_string(std::string& out) const {
  out.reserve(out.size() + 512);
  out += pub_header;
  out.append(id, strnlen(id, sizeof id));
  save_pub(out);
  out += end_marker;
}

void gost_signature_t::pri_as_string(std::string& out) const {
  out.reserve(512);
  out += pri_header;
  out.append(id, strnlen(id, sizeof id));
  out += '\n';
  unsigned_arr8_as_string(D, out);
  if (state > 1) save_pub(out);
  out += end_marker;
}

void gost_signature_t::save_pub(const char* path) const {
  std::string text;
  pub_as_string(text);
  file_io_t::save(path, lstr_t(text), file_io_t::SAVE_MKDIRS);
}

void gost_signature_t::save_pri(const char* path, bool compressed) const {
  std::string text;
  pri_as_string(text);
  file_io_t::save(path, lstr_t(text),
                  file_io_t::SAVE_PRIVATE | file_io_t::SAVE_MKDIRS |
                      (compressed ? file_io_t::SAVE_GZIP : 0));
}

void gost_signature_t::load_pub_buf(const char* text, size_t length) {
  if (!framed(text, length, pub_header, pub_body)) GOST_KEY_THROW("invalid public key");
  const char* p = text + std::strlen(pub_header);
  std::memcpy(id, p, id_len);
  id[id_len] = '\0';
  p += id_len;
  if (*p++ != '\n') GOST_KEY_THROW("invalid public key");
  read_words(X, p, "loading X");
  p += hex_len;
  if (*p++ != '\n') GOST_KEY_THROW("invalid public key");
  read_words(Y, p, "loading Y");
  state = 0;
}

void gost_signature_t::load_pub(const char* path) {
  mbuf_t buf;
  read_whole(path, buf);
  load_pub_buf(buf.data() ? buf.data() : "", buf.size());
}

void gost_signature_t::load_pri(const char* path) {
  mbuf_t buf;
  read_whole(path, buf);
  const char* text = buf.data() ? buf.data() : "";
  const size_t length = buf.size();
  const bool full = framed(text, length, pri_header, pri_body_dxy);
  if (!full && !framed(text, length, pri_header, pri_body_d))
    GOST_KEY_THROW("invalid private key size");
  const char* p = text + std::strlen(pri_header);
  std::memcpy(id, p, id_len);
  id[id_len] = '\0';
  p += id_len;
  if (*p++ != '\n') GOST_KEY_THROW("invalid private key");
  read_words(D, p, "loading D");
  p += hex_len;
  if (full) {
    state = 2;
    if (*p++ != '\n') GOST_KEY_THROW("invalid private key");
    read_words(X, p, "loading X");
    p += hex_len;
    if (*p++ != '\n') GOST_KEY_THROW("invalid private key");
    read_words(Y, p, "loading Y");
  } else {
    state = 1;
  }
}

int gost_signature_t::check_file(const void* data, size_t size) {
  if (size < trailer_size) return 1;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const unsigned char* t = bytes + size - trailer_size;
  if (std::memcmp(t + 104, "GOST", 4) != 0 || std::memcmp(t + 100, "\x01\x01\x01\x01", 4) != 0)
    return 1;
  hash_bytes(bytes, size - trailer_size, H);
  unsigned int stored[8];
  get_be(t + 68, stored);
  if (std::memcmp(stored, H, sizeof H) != 0) return 2;
  get_be(t + 36, R);
  get_be(t + 4, S);
  if (std::memcmp(t, "TSOG", 4) != 0) return 1;
  return check(H, R, S) == 0 ? 0 : 3;
}

int gost_signature_t::check_file(const char* path) {
  kmmap_t map(path, true, 0);
  if (map.length == 0) return check_file("", 0);
  return check_file(map.address, map.length);
}

size_t gost_signature_t::sign_file(const char* path) {
  kmmap_t map(path, false, trailer_size);
  unsigned char* bytes = static_cast<unsigned char*>(map.address);
  const size_t content = map.length - trailer_size;
  hash_bytes(bytes, content, H);
  const size_t attempts = sign(H, R, S);
  unsigned char* t = bytes + content;
  std::memcpy(t, "TSOG", 4);
  put_be(t + 4, S);
  put_be(t + 36, R);
  put_be(t + 68, H);
  std::memcpy(t + 100, "\x01\x01\x01\x01", 4);
  std::memcpy(t + 104, "GOST", 4);
  return attempts;
}
