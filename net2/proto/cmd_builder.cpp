/*
 * Composes one outgoing command in a preallocated buffer, and takes apart the parameters and word
 * lists of received ones. A builder runs in a fixed order: reserve makes the room, the append
 * overloads all end in write, which extends the filled window, and finish puts word and size field
 * in front, since only then is the body size known. Body pieces wait in their own queue until
 * finish joins them on. The callback leaves with the finished queue; otherwise the destructor
 * calls it with false.
 */
#include "net2/proto/cmd_builder.h"

#include <cstring>
#include <locale>
#include <stdexcept>

#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/quoting.h"
#include "net2/detail/log.h"
#include "platform/ascii.h"

namespace net2 {
namespace proto {

namespace {

// The word sits behind this much room: a blank, "T" and nine digits.
const std::size_t front_room = 11;
const char crlf[] = "\r\n";

[[noreturn]] void broken(const char* text) { KERN_THROW(BUG_exception_shell_t, "%s", text); }

void check_raw(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (data[i] == '\r' || data[i] == '\n' || data[i] == '\0')
      throw std::invalid_argument("command parameter holds a line break or NUL");
}

// Zero counts as one digit, as in format_unsigned; finish needs the two to agree when it places
// the size field.
std::size_t digits_of(std::uint64_t v) {
  std::size_t d = 1;
  while (v >= 10) v /= 10, ++d;
  return d;
}

// Digits come out lowest first and are then reversed: 120 is "021" in tmp and "120" in out. No NUL
// is written, so callers must use the returned length.
std::size_t format_unsigned(std::uint64_t v, char* out) {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

cmd_builder::cmd_builder(const char* word, bool has_a_body, const callback_t& callback)
    : word_(word), word_length_(std::strlen(word)), callback_(callback), has_a_body_(has_a_body) {}

cmd_builder::~cmd_builder() {
  queue_.clear();
  body_.clear();
  if (callback_.empty()) return;
  // Nothing may escape a destructor, so a throwing callback is only logged. Fetching the
  // exception's text can throw too, hence the inner try.
  try {
    callback_(false);
  } catch (...) {
    std::string text;
    try {
      text = detail::current_exception_text();
    } catch (...) {
      text = "general error";
    }
    pretty_print_exception(LL_ERROR, "[Request] Request callback handler has failed because of %s",
                           text.c_str(), nullptr);
  }
}

void cmd_builder::reserve(std::size_t n) {
  request_queue q = make_reserved_request(n + word_length_ + front_room, request_queue::callback_t());
  // The window's end moves past the front room and the word, so for ALIVE the parameters start at
  // offset 16. The bytes before them are filled in by finish.
  static_cast<request_with_reserved_size*>(q.first())->advance_end(word_length_ + front_room);
  queue_ = std::move(q);
}

std::size_t cmd_builder::param_size(const std::string& s, quote_mode mode) {
  if (mode == quote_mode::raw) return s.size();
  return quoted_length(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::size_t cmd_builder::param_size(const char* s, quote_mode mode) {
  const std::size_t n = std::strlen(s);
  if (mode == quote_mode::raw) return n;
  return quoted_length(reinterpret_cast<const unsigned char*>(s), n);
}

std::size_t cmd_builder::param_size(std::uint32_t v) { return digits_of(v); }
std::size_t cmd_builder::param_size(std::int32_t v) {
  // Widened to 64 bits before negating, because -2147483648 has no positive 32-bit counterpart; it
  // counts 1 + 10 = 11 bytes.
  return v < 0 ? 1 + digits_of(0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) : digits_of(v);
}
std::size_t cmd_builder::param_size(std::uint64_t v) { return digits_of(v); }

request_with_reserved_size& cmd_builder::request() {
  if (queue_.empty()) broken("!queue_.empty()");
  return *static_cast<request_with_reserved_size*>(queue_.last());
}

// Writes behind the window's end of the last header request; the request
// checks that the room suffices.
void cmd_builder::write(const char* data, std::size_t n) {
  request_with_reserved_size& r = request();
  boost::asio::const_buffer window = r.const_buffer();
  const std::size_t used = window.size();
  // Tested before copying, so an append that does not fit leaves the window as it was.
  if (n > r.capacity() - used) broken("Check that we have not violated bottom bound of buffer's request");
  char* end = const_cast<char*>(static_cast<const char*>(window.data())) + used;
  if (n) std::memcpy(end, data, n);
  r.advance_end(n);
}

void cmd_builder::append(const void* data, std::size_t n) {
  check_raw(static_cast<const char*>(data), n);
  write(static_cast<const char*>(data), n);
}

void cmd_builder::append(char c) { append(&c, 1); }

void cmd_builder::append(const std::string& s, quote_mode mode) {
  if (mode == quote_mode::raw) return append(s.data(), s.size());
  std::string q;
  quote_string(reinterpret_cast<const unsigned char*>(s.data()), s.size(), q);
  write(q.data(), q.size());
}

void cmd_builder::append(const char* s, quote_mode mode) { append(std::string(s), mode); }

void cmd_builder::append(std::uint32_t v) { append(static_cast<std::uint64_t>(v)); }

void cmd_builder::append(std::int32_t v) {
  if (v < 0) {
    write("-", 1);
    append(0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  } else {
    append(static_cast<std::uint64_t>(v));
  }
}

void cmd_builder::append(std::uint64_t v) {
  char buf[24];
  write(buf, format_unsigned(v, buf));
}

cmd_builder& cmd_builder::body(const std::string& s) {
  if (!has_a_body_) broken("\"Check that body existence was specified in constructor\" && has_a_body_");
  body_.append(make_cloned_request(s.data(), s.size(), request_queue::callback_t()));
  return *this;
}

cmd_builder& cmd_builder::body(request_queue& q) {
  if (!has_a_body_) broken("\"Check that body existence was specified in constructor\" && has_a_body_");
  body_.append(q);
  return *this;
}

cmd_builder& cmd_builder::body(const boost::shared_array<char>& data, std::size_t n) {
  if (!has_a_body_) broken("\"Check that body existence was specified in constructor\" && has_a_body_");
  body_.append(make_sptr_request(data, n, request_queue::callback_t()));
  return *this;
}

cmd_builder& cmd_builder::body(const boost::shared_ptr<void>& data, std::size_t n) {
  if (!has_a_body_) broken("\"Check that body existence was specified in constructor\" && has_a_body_");
  body_.append(make_sptr_request(data, n, request_queue::callback_t()));
  return *this;
}

std::uint64_t cmd_builder::body_size() const { return body_.data_size(); }

request_queue cmd_builder::finish() {
  // Read before the closing CR LF joins body_, so the size field announces the body bytes alone.
  const std::uint64_t size = has_a_body_ ? body_size() : 0;
  // Thrown while callback_ is still in place, so the destructor reports false. A tenth digit would
  // also make the skip below wrap around.
  if (size > max_body_size) throw std::length_error("command body exceed maximum body size");
  if (queue_.empty()) reserve(2);
  write(crlf, 2);
  request_with_reserved_size& first = *static_cast<request_with_reserved_size*>(queue_.first());
  std::string head(word_, word_length_);
  // The head must end exactly where the parameters begin, at word_length_ + 11, so skip shrinks as
  // the size field grows. For ALIVE with a 120-byte body, "ALIVE T120" takes 10 bytes and skip is
  // 9 - 3 = 6, which ends at 16; without a size field it is 11 + 5.
  std::size_t skip = front_room;
  // An empty body is announced as N and gets no CR LF of its own; cmd_parser does not wait for one
  // either.
  if (has_a_body_ && size == 0) {
    head += " N";
    skip = 9;
  } else if (has_a_body_) {
    char digits[24];
    head += " T";
    head.append(digits, format_unsigned(size, digits));
    skip = 9 - digits_of(size);
  }
  first.advance_begin(static_cast<std::ptrdiff_t>(skip));
  std::memcpy(static_cast<boost::asio::mutable_buffer>(first).data(), head.data(), head.size());
  callback_t callback;
  callback.swap(callback_);
  // The callback goes on the command's last piece: the CR LF behind the body, or the header
  // request when no body bytes follow.
  if (has_a_body_ && size) {
    body_.append(request_queue(new request_from_const_data(crlf, 2, callback)));
    queue_.append(body_);
  } else {
    queue_.last()->set_callback(callback);
  }
  return std::move(queue_);
}

std::vector<std::string> split_params(const boost::iterator_range<char*>& range) {
  std::vector<std::string> out;
  // Only an empty range gives no parameters. Otherwise empty tokens count: "a  b" yields "a", ""
  // and "b", and a trailing blank adds an empty last one.
  if (range.empty()) return out;
  const char* p = range.begin();
  const char* end = range.end();
  for (;;) {
    const char* blank = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
    const char* stop = blank ? blank : end;
    std::string token;
    try {
      dequote_string(lstr_t(static_cast<std::size_t>(stop - p), p), token);
    } catch (const quoted_format_exception_shell_t&) {
      // The decoder's text quotes the whole token, and a token may be a
      // secret (the enciphered password of a registration reply): the
      // error names only the parameter's place, and nothing of the decoder's
      // error is kept with it.
      KERN_THROW(text_protocol_error_shell_t, "invalid quoting in parameter %u",
                 static_cast<unsigned>(out.size() + 1));
    }
    out.push_back(std::move(token));
    if (!blank) break;
    p = blank + 1;
  }
  return out;
}

// Folds case before mixing in each byte, because the set finds a word only if spellings that
// ci_equal matches, such as "ok" and "OK", hash alike.
std::size_t ci_hash::operator()(const std::string& s) const {
  std::size_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(platform::ascii_upper(c));
    h *= 1099511628211ull;
  }
  return h;
}

bool ci_equal::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  return platform::ascii_iequals(a, b);
}

// Empty tokens are kept: "a,,b" inserts "a", "" and "b", and an empty text leaves a set holding
// one empty word. Of spellings differing only in case, the first stays.
void fill_word_set(ci_string_set& set, const std::string& text) {
  set.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    set.insert(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace proto
}  // namespace net2
