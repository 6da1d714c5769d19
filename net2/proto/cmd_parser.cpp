#include "net2/proto/cmd_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <locale>

#include "kern/exceptions.h"
#include "kern/textutil.h"
#include "net2/detail/log.h"
#include "platform/memory.h"
#include "platform/ascii.h"

namespace net2 {
namespace proto {

namespace {

// The size field has at most nine digits.
const std::uint64_t max_body_size = 999999999;
// "4294967295" and a sign: anything longer cannot be a sequence number.
const std::size_t max_number_text = 11;
// Room of the header buffer kept from one command to the next: ordinary
// headers reuse it, a large one gives its room back.
const std::size_t kept_header_room = 4096;
// Bytes of a memory body after which the room for all of it is taken.
const std::uint64_t whole_body_room_after = 1u << 20;

// The texts hold the line-end bytes they name; the log escapes them.
const char* const no_lf_after_cr = "didn`t got \n symbol after \r";
const char* const no_cr_after_body = "didn`t got \r after command body";
const char* const no_lf_after_body = "didn`t got \n after command body";

// The text comes from the peer: as loggable_line shows it, it cannot add
// lines to the log (the violation is logged), hide a byte of what was
// received or carry a registration reply's password.
[[noreturn]] void violation(const char* format, const std::string& text, unsigned value = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, loggable_line(text).c_str(), value);
  throw internal_parser_violation(buf);
}

[[noreturn]] void broken(const char* text) { KERN_THROW(BUG_exception_shell_t, "%s", text); }

bool parse_u64(const char* p, const char* end, std::uint64_t& out) {
  if (p == end) return false;
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool is_separator(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }

bool equals_nocase(const char* p, const char* end, const char* word) {
  for (; *word; ++p, ++word)
    if (p == end || platform::ascii_lower(*p) != *word) return false;
  return p == end;
}

// The words a registration reply may answer with; they say nothing secret.
bool is_answer_word(const char* p, const char* end) {
  return equals_nocase(p, end, "ok") || equals_nocase(p, end, "wait") || equals_nocase(p, end, "goaway");
}

// The size field: N, or T and digits.
bool is_size_field(const char* p, const char* end) {
  if (end - p == 1 && *p == 'N') return true;
  if (end - p < 2 || *p != 'T') return false;
  for (++p; p != end; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The length of the run of printable characters other than '%' that
// begins the text.
std::size_t plain_prefix(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && *p > 0x20 && *p < 0x7F && *p != '%') ++p;
  return static_cast<std::size_t>(p - begin);
}

}  // namespace

std::string loggable_id(const std::string& id) {
  const std::size_t n = plain_prefix(id.data(), id.data() + id.size());
  return n == id.size() ? id : id.substr(0, n) + "<hidden>";
}

std::string loggable_line(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && is_separator(*p)) ++p;
  const char* word = p;
  while (p != end && !is_separator(*p)) ++p;
  const char* cut = end;
  if (!equals_nocase(word, p, "gotit")) {
    // The name anywhere else (run together with other words, after a NUL, a
    // word of its own later on): nothing tells where the password may stand.
    for (const char* q = begin; end - q >= 5; ++q)
      if (equals_nocase(q, q + 5, "gotit")) {
        cut = q + 5;
        break;
      }
  } else {
    // Each word starts after exactly one separator, as the handler splits
    // them: two separators in a row make an empty word.
    struct word_t {
      const char* b = nullptr;
      const char* e = nullptr;
    };
    auto next = [end](const char* from) {
      word_t w;
      if (from == end) return w;
      w.b = w.e = from + 1;
      while (w.e != end && !is_separator(*w.e)) ++w.e;
      return w;
    };
    word_t w = next(p);
    if (w.b && is_size_field(w.b, w.e)) w = next(w.e);
    const word_t answer = w;
    const bool answer_shown = answer.b && (answer.b == answer.e || is_answer_word(answer.b, answer.e));
    word_t id;
    if (answer_shown) {
      id = next(answer.e);
      const bool id_shown =
          id.b && (equals_nocase(answer.b, answer.e, "ok") ||
                   (answer.b == answer.e && (id.b == id.e || is_answer_word(id.b, id.e))));
      if (id.b) {
        // Only the id's plain characters: a NUL, any other byte a word of
        // the handler's runs on past, or a %-escape may join the password
        // to it.
        const char* plain = id.b + plain_prefix(id.b, id.e);
        if (!id_shown)
          cut = id.b;
        else if (plain != id.e)
          cut = plain;
        else
          cut = id.e == end ? end : id.e + 1;
      }
    } else if (answer.b) {
      cut = answer.b;
    }
  }
  // A header line may be as long as the peer makes it: cut like any field.
  std::string out = log_field(begin, static_cast<std::size_t>(cut - begin));
  if (cut != end) out += "<hidden>";
  return out;
}

std::string loggable_sent_line(const char* begin, const char* end) {
  // The agent's own line: words joined by single blanks, each parameter
  // %-quoted, the sequence number first when the lines are numbered.
  auto word_end = [end](const char* from) { return std::find(from, end, ' '); };
  const char* word = begin;
  const char* word_stop = word_end(word);
  if (word_stop != end && word_stop != word &&
      std::all_of(word, word_stop, [](char c) { return c >= '0' && c <= '9'; })) {
    word = word_stop + 1;
    word_stop = word_end(word);
  }
  if (equals_nocase(word, word_stop, "login") && word_stop != end) {
    const char* code_stop = word_end(word_stop + 1);
    if (code_stop != end) {
      // The id the server granted, shown as its registration reply was: up
      // to its first byte that needed quoting. The rest of the line may be
      // what the reply hid.
      const char* id = code_stop + 1;
      const char* plain = id + plain_prefix(id, word_end(id));
      if (plain != word_end(id)) return log_field(begin, static_cast<std::size_t>(plain - begin)) + "<hidden>";
    }
  }
  return log_field(begin, static_cast<std::size_t>(end - begin));
}

cmd_parser::cmd_parser(cmd_parser_owner& owner, bool numbered, const char* name)
    : owner_(owner),
      numbered_(numbered),
      name_(name),
      state_(st_init),
      expected_body_size_(0),
      size_present_(false),
      number_value_(0),
      violated_(false) {
  reset();
}

cmd_parser::~cmd_parser() {}

void cmd_parser::reset() {
  writer_.reset();
  std::vector<char>().swap(body_);
  size_present_ = false;
  expected_body_size_ = 0;
  word_.clear();
  number_.clear();
  // Nothing of one command (or connection) reaches the next: a header left
  // at the cap would refuse the next connection's first byte, and its room
  // is held for nothing meanwhile.
  if (header_.capacity() > kept_header_room)
    std::vector<char>().swap(header_);
  else
    header_.clear();
  params_ = param_range_t();
  state_ = numbered_ ? st_init : st_params;
  violated_ = false;
}

std::uint64_t cmd_parser::received() const { return writer_ ? writer_->bytes_written : body_.size(); }

bool cmd_parser::process(const char* data, std::size_t n) {
  if (violated_) return false;
  try {
    while (n) {
      if (state_ == st_body) {
        std::uint64_t take = expected_body_size_ - received();
        if (take > n) take = n;
        store_body_piece(data, static_cast<std::size_t>(take));
        data += take;
        n -= static_cast<std::size_t>(take);
        continue;
      }
      if (header_.size() > max_header_size) throw internal_parser_violation("command header exceed maximum header size");
      process_next_param_char(*data);
      ++data;
      --n;
    }
    return true;
  } catch (const net2::proto::text_protocol_error_shell_t& e) {
    owner_.on_violation(e.what());
    return false;
  } catch (const internal_parser_violation& e) {
    // Reported once, here: the owner ends the connection after telling the
    // server. Passed on, it would reach the worker's catch-all and be
    // logged a second time as an unknown failure.
    violated_ = true;
    owner_.on_violation(e.what());
    return false;
  }
}

void cmd_parser::process_next_param_char(char c) {
  switch (state_) {
    case st_init:
      if (c == ' ') {
        check_sequence_number();
        state_ = st_params;
        header_.clear();
      } else {
        // The conversion fails anyway past this length: stop the text
        // growing for a peer that never sends a blank.
        if (number_.size() >= max_number_text) {
          number_ += c;
          violation("cannot convert sequence number \"%s\" to uint", number_);
        }
        number_ += c;
      }
      return;
    case st_params:
      if (c == '\r')
        state_ = st_params_r;
      else
        header_.push_back(c);
      return;
    case st_params_r:
      if (c != '\n') throw internal_parser_violation(no_lf_after_cr);
      header_complete();
      return;
    case st_body:
      broken("\"ps_body state while processing characters\" && false");
    case st_body_want_r:
      if (c != '\r') throw internal_parser_violation(no_cr_after_body);
      state_ = st_body_want_n;
      return;
    case st_body_want_n:
      if (c != '\n') throw internal_parser_violation(no_lf_after_body);
      complete(true);
      return;
  }
}

void cmd_parser::check_sequence_number() {
  const char* p = number_.c_str();
  const char* end = p + number_.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::uint64_t v = 0;
  if (!parse_u64(p, end, v) || v > 0xFFFFFFFFull)
    violation("cannot convert sequence number \"%s\" to uint", number_);
  std::uint32_t value = static_cast<std::uint32_t>(v);
  if (negative) value = 0u - value;
  std::uint32_t& counter = owner_.receive_counter();
  if (value != counter) violation("invalid sequence number %s, must be %u", number_, counter);
  ++counter;
}

void cmd_parser::parse_header() {
  const std::locale loc;
  std::size_t end = header_.size();
  while (end && std::isspace(header_[end - 1], loc)) --end;
  std::size_t begin = 0;
  while (begin < end && std::isspace(header_[begin], loc)) ++begin;
  header_.erase(header_.begin() + static_cast<std::ptrdiff_t>(end), header_.end());
  header_.erase(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(begin));
  expected_body_size_ = 0;
  size_present_ = false;
  if (header_.empty()) throw internal_parser_violation("empty request without even command name");

  char* const first = header_.data();
  char* const last = first + header_.size();
  char* blank = static_cast<char*>(std::memchr(first, ' ', header_.size()));
  word_.assign(first, blank ? blank : last);
  if (!blank) {
    params_ = param_range_t(last, last);
    return;
  }
  char* token = blank + 1;
  char* token_end = static_cast<char*>(std::memchr(token, ' ', static_cast<std::size_t>(last - token)));
  if (!token_end) token_end = last;
  // An empty second token (two blanks after the word) starts the
  // parameters like any other ordinary token.
  if (token_end - token == 1 && *token == 'N') {
    size_present_ = true;
    token = token_end == last ? last : token_end + 1;
  } else if (token_end != token && *token == 'T') {
    std::uint64_t size = 0;
    // The token is not shown: after GOTIT it may be the secret itself.
    if (!parse_u64(token + 1, token_end, size)) throw internal_parser_violation("invalid command body size");
    if (size > max_body_size) throw internal_parser_violation("command body exceed maximum body size");
    expected_body_size_ = size;
    size_present_ = true;
    token = token_end == last ? last : token_end + 1;
  }
  params_ = param_range_t(token, last);
}

void cmd_parser::header_complete() {
  parse_header();
  std::vector<char>().swap(body_);
  state_ = st_body;
  if (expected_body_size_ > 0) {
    owner_.on_header(owner_.receive_counter() - 1, word_, body_size_t(expected_body_size_), params_);
    // A memory body grows with what arrives; a large one needs a writer,
    // or any peer could make the agent hold it before logging in.
    if (!writer_ && expected_body_size_ > max_memory_body)
      throw internal_parser_violation("command body exceed maximum body size");
    return;
  }
  complete(false);
}

void cmd_parser::complete(bool with_body) {
  const body_size_t size = size_present_ ? body_size_t(expected_body_size_) : body_size_t();
  const std::uint32_t number = owner_.receive_counter() - 1;
  // The handlers have let go of a memory body by the time they return.
  struct trim_t {
    bool large;
    ~trim_t() {
      if (large) platform::give_back_free_memory();
    }
  } trim{!writer_ && expected_body_size_ >= whole_body_room_after};
  try {
    log_command();
    if (!with_body) owner_.on_header(number, word_, size, params_);
    owner_.on_all_arrived(number, word_, size, params_, body_);
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

void cmd_parser::store_body_piece(const char* data, std::size_t n) {
  if (writer_) {
    writer_->append_impl(data, n);
    writer_->bytes_written += n;
  } else {
    if (body_.capacity() - body_.size() < n) {
      // Grown by doubling alone, a body near the cap would hold its old and
      // new copies together (three times its size) and keep up to twice its
      // size. The room never passes the announced size, and once a peer has
      // really sent a good part, the rest is taken in one step (pages not
      // yet written cost no resident memory).
      std::uint64_t room = std::max<std::uint64_t>(body_.size() + n, 2 * body_.capacity());
      if (body_.size() + n >= whole_body_room_after) room = expected_body_size_;
      body_.reserve(static_cast<std::size_t>(std::min(room, expected_body_size_)));
    }
    body_.insert(body_.end(), data, data + n);
  }
  const std::uint64_t got = received();
  if (got == expected_body_size_) state_ = st_body_want_r;
  owner_.on_body_piece(expected_body_size_, got);
}

void cmd_parser::set_body_writer(const boost::shared_ptr<writer_iface>& writer) {
  if (!(state_ == st_body && expected_body_size_ && !writer_))
    broken("\"we are in ps_body, body size is not zero and no writer exists\" && "
           "typeid(*cur_state_) == typeid(st_body) && expected_body_size_ && !writer_");
  writer_ = writer;
  writer_->bytes_written = 0;
  KERN_LOG(LL_DEBUG3, "[Layer/TextProto] %s: Custom writer set for %s body", owner_.name().c_str(),
           log_escaped(word_).c_str());
}

void cmd_parser::log_command() {
  if (!root_log_enabled(LL_TRACE3)) return;
  const std::string header = loggable_line(header_.data(), header_.data() + header_.size());
  if (numbered_)
    KERN_LOG(LL_TRACE3, "[Layer/TextProto] %s: %s <%u %.*s>", owner_.name().c_str(), name_,
             owner_.receive_counter() - 1, static_cast<int>(header.size()), header.data());
  else
    KERN_LOG(LL_TRACE3, "[Layer/TextProto] %s: %s <%.*s>", owner_.name().c_str(), name_,
             static_cast<int>(header.size()), header.data());
}

}  // namespace proto
}  // namespace net2
