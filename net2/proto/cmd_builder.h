// Composition of one outgoing protocol command (header line with an
// optional size field, parameters, CR LF, then an optional body and CR LF),
// and the helpers that read parameters and word lists of received commands.
//
//   cmd_builder b("ALIVE", false, callback);
//   b.reserve(1 + b.param_size(text, quote_mode::quoted) + 2);
//   b.append(' ');
//   b.append(text, quote_mode::quoted);
//   layer->async_send(b.finish());
#pragma once

#include <boost/function.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "net2/request_queue.h"

namespace net2 {
namespace proto {

enum class quote_mode { quoted, raw };

// The size field holds at most nine digits.
const std::uint64_t max_body_size = 999999999;

class cmd_builder {
 public:
  typedef boost::function<void(bool)> callback_t;

  // word: a text that outlives the builder (a literal).
  cmd_builder(const char* word, bool has_a_body, const callback_t& callback = callback_t());
  // A command never finished reports false to its callback.
  ~cmd_builder();
  cmd_builder(const cmd_builder&) = delete;
  cmd_builder& operator=(const cmd_builder&) = delete;

  // Makes the header request with room for n parameter bytes (blanks and
  // CR LF included) behind the room kept for the word and size field.
  void reserve(std::size_t n);

  // Bytes a parameter takes, without its blank.
  static std::size_t param_size(const std::string& s, quote_mode mode);
  static std::size_t param_size(const char* s, quote_mode mode);
  static std::size_t param_size(char) { return 1; }
  static std::size_t param_size(std::uint32_t v);
  static std::size_t param_size(std::int32_t v);
  static std::size_t param_size(std::uint64_t v);

  // Appends behind the bytes of the last header request. Raw bytes must
  // not hold CR, LF or NUL: they could end the line early and start
  // another command, so they are refused with std::invalid_argument.
  void append(const void* data, std::size_t n);
  void append(char c);
  void append(const std::string& s, quote_mode mode);
  void append(const char* s, quote_mode mode);
  void append(std::uint32_t v);
  void append(std::int32_t v);
  void append(std::uint64_t v);

  // The last header request.
  request_with_reserved_size& request();

  cmd_builder& body(const std::string& s);
  cmd_builder& body(request_queue& q);
  cmd_builder& body(request_queue&& q) { return body(q); }
  cmd_builder& body(const boost::shared_array<char>& data, std::size_t n);
  cmd_builder& body(const boost::shared_ptr<void>& data, std::size_t n);
  std::uint64_t body_size() const;

  // The finished command; a body over max_body_size is refused with
  // std::length_error and nothing is handed out.
  request_queue finish();

 private:
  void write(const char* data, std::size_t n);

  const char* word_;
  std::size_t word_length_;
  callback_t callback_;
  request_queue queue_;
  request_queue body_;
  bool has_a_body_;
};

// The parameters of a received command, cut at every blank and decoded;
// a malformed token is a protocol violation: text_protocol_error_shell_t,
// whose text names the parameter's place but not its bytes.
std::vector<std::string> split_params(const boost::iterator_range<char*>& range);

struct ci_hash {
  std::size_t operator()(const std::string& s) const;
};
struct ci_equal {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Words compared without regard to case.
typedef std::unordered_set<std::string, ci_hash, ci_equal> ci_string_set;

// Replaces the set's words with the tokens of text cut at every comma.
void fill_word_set(ci_string_set& set, const std::string& text);

}  // namespace proto
}  // namespace net2
