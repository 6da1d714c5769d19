// Reads the decoded byte stream of one connection as numbered text
// commands: sequence number, header line, optional body, each reported to
// the owner as it completes.
#pragma once

#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace net2 {
namespace proto {

// A received stream that breaks the command format; the connection ends.
// The parser reports it to its owner (on_violation) and stops the call of
// process(): it does not leave the parser.
class internal_parser_violation : public std::runtime_error {
 public:
  explicit internal_parser_violation(const std::string& text) : std::runtime_error(text) {}
};

// A received header line (or a word taken from one) as it may be logged or
// quoted back: escaped by log_escaped, so it stays within its one line. The
// registration reply carries the agent's new password, enciphered with the
// id as key, after the answer word and the id. In a line whose first word is
// GOTIT in any letter case, whatever separates its words, the words after
// the id are replaced by "<hidden>", and so is the id from its first byte
// that is not a printable character other than '%' (a NUL, another
// control byte or an escape may join the password to it). Where the words
// do not show which one is the id, every word past those known to be
// harmless goes. Any other line that holds those five letters keeps nothing
// after them. What is shown is escaped and cut like a peer's field
// (log_field).
std::string loggable_line(const char* begin, const char* end);
inline std::string loggable_line(const std::string& line) {
  return loggable_line(line.data(), line.data() + line.size());
}

// A header line the agent sends, as it may be logged: cut like a peer's
// field, since its parameters may be what a local client named; in a LOGIN
// line the agent id is shown as the registration reply that granted it was
// (up to its first byte that is not a printable character other than '%'),
// and what follows it is replaced by "<hidden>".
std::string loggable_sent_line(const char* begin, const char* end);
inline std::string loggable_sent_line(const std::string& line) {
  return loggable_sent_line(line.data(), line.data() + line.size());
}

// A granted agent id as it may be logged: the same cut as the id of a
// registration reply's line gets, so nothing joined to it is shown.
std::string loggable_id(const std::string& id);

// Destination of one large body, installed while its header is reported.
class writer_iface {
 public:
  writer_iface() : bytes_written(0) {}
  virtual ~writer_iface() {}
  // Stores the bytes; failures throw.
  virtual void append_impl(const char* data, std::size_t n) = 0;
  std::uint64_t bytes_written;
};

typedef boost::optional<unsigned long> body_size_t;
typedef boost::iterator_range<char*> param_range_t;

// What a parser reports to, and reads from, its owner.
class cmd_parser_owner {
 public:
  virtual std::string name() = 0;
  // The number the next received command must carry.
  virtual std::uint32_t& receive_counter() = 0;
  virtual void on_header(std::uint32_t number, const std::string& word, const body_size_t& size,
                         const param_range_t& params) = 0;
  virtual void on_body_piece(std::uint64_t expected, std::uint64_t received) = 0;
  virtual void on_all_arrived(std::uint32_t number, const std::string& word, const body_size_t& size,
                              const param_range_t& params, std::vector<char>& body) = 0;
  virtual void on_violation(const char* text) = 0;
  virtual ~cmd_parser_owner() {}
};

class cmd_parser {
 public:
  // Largest header line, and largest body kept in memory without a writer.
  static const std::size_t max_header_size = 0x400000;
  static const std::uint64_t max_memory_body = 64ull << 20;

  cmd_parser(cmd_parser_owner& owner, bool numbered, const char* name);
  ~cmd_parser();
  cmd_parser(const cmd_parser&) = delete;
  cmd_parser& operator=(const cmd_parser&) = delete;

  void reset();
  // False when a violation stopped it (the stream's own, or a listener's
  // protocol error), reported to the owner: the rest of the bytes was
  // dropped, and after a violation of the stream every later call's too,
  // until reset. Other failures (memory, a body writer's) are passed on.
  bool process(const char* data, std::size_t n);
  // Only from a header listener of a command with a body, once.
  void set_body_writer(const boost::shared_ptr<writer_iface>& writer);

  enum state_t { st_init, st_params, st_params_r, st_body, st_body_want_r, st_body_want_n };
  state_t state() const { return state_; }
  // Room held by the memory body and by the header buffer.
  std::size_t body_capacity() const { return body_.capacity(); }
  std::size_t header_capacity() const { return header_.capacity(); }

 private:
  void process_next_param_char(char c);
  void check_sequence_number();
  void parse_header();
  void header_complete();
  void store_body_piece(const char* data, std::size_t n);
  void log_command();
  void complete(bool with_body);
  std::uint64_t received() const;

  cmd_parser_owner& owner_;
  bool numbered_;
  const char* name_;
  state_t state_;
  std::string number_;
  std::vector<char> header_;
  std::string word_;
  std::uint64_t expected_body_size_;
  bool size_present_;
  param_range_t params_;
  std::vector<char> body_;
  boost::shared_ptr<writer_iface> writer_;
  std::uint32_t number_value_;
  // Set by a violation of the stream: what follows is dropped until the
  // reset that ends the connection.
  bool violated_;
};

}  // namespace proto
}  // namespace net2
