#include "net2/proto/cmd_parser.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cstdio>
#include <cstring>
#include <locale>

#include "kern/exceptions.h"
#include "net2/detail/log.h"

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

[[noreturn]] void violation(const char* format, const char* text, unsigned value = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, text, value);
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

}  // namespace

cmd_parser::cmd_parser(cmd_parser_owner& owner, bool numbered, const char* name)
    : owner_(owner),
      numbered_(numbered),
      name_(name),
      state_(st_init),
      expected_body_size_(0),
      size_present_(false),
      number_value_(0) {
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
}

std::uint64_t cmd_parser::received() const { return writer_ ? writer_->bytes_written : body_.size(); }

bool cmd_parser::process(const char* data, std::size_t n) {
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
    owner_.on_violation(e.what());
    throw;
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
          violation("cannot convert sequence number \"%s\" to uint", number_.c_str());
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
      if (c != '\n') throw internal_parser_violation("didn`t got \n symbol after \r");
      header_complete();
      return;
    case st_body:
      broken("\"ps_body state while processing characters\" && false");
    case st_body_want_r:
      if (c != '\r') throw internal_parser_violation("didn`t got \r after command body");
      state_ = st_body_want_n;
      return;
    case st_body_want_n:
      if (c != '\n') throw internal_parser_violation("didn`t got \n after command body");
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
    violation("cannot convert sequence number \"%s\" to uint", number_.c_str());
  std::uint32_t value = static_cast<std::uint32_t>(v);
  if (negative) value = 0u - value;
  std::uint32_t& counter = owner_.receive_counter();
  if (value != counter) violation("invalid sequence number %s, must be %u", number_.c_str(), counter);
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
    if (!parse_u64(token + 1, token_end, size)) throw boost::bad_lexical_cast();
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
           word_.c_str());
}

void cmd_parser::log_command() {
  if (!root_log_enabled(LL_TRACE3)) return;
  std::size_t shown = header_.size();
  // The registration reply carries the agent's new password after the
  // answer word and the id ("OK <id> <password>", whatever size field or
  // letter case comes with it): the parameters from the third on stay out
  // of the log, found the way the handler splits them.
  if (word_ == "GOTIT") {
    const char* const end = params_.end();
    const char* p = params_.begin();
    for (int token = 0; token < 2 && p != end; ++token) {
      const char* blank = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
      p = blank ? blank + 1 : end;
    }
    if (p != end) shown = static_cast<std::size_t>(p - header_.data());
  }
  std::string header(header_.data(), shown);
  if (shown != header_.size()) header += "<hidden>";
  if (numbered_)
    KERN_LOG(LL_TRACE3, "[Layer/TextProto] %s: %s <%u %.*s>", owner_.name().c_str(), name_,
             owner_.receive_counter() - 1, static_cast<int>(header.size()), header.data());
  else
    KERN_LOG(LL_TRACE3, "[Layer/TextProto] %s: %s <%.*s>", owner_.name().c_str(), name_,
             static_cast<int>(header.size()), header.data());
}

}  // namespace proto
}  // namespace net2
