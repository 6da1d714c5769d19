/*
 * Reads a text archive token by token, moving one position, pos_, forward through text that the
 * caller owns and must keep alive. A derived reader takes the header first, then the fields in the
 * writer's order, and calls end last. Each number consumes the separator in front of it, and any
 * mismatch throws.
 */
#include "agent/core/archive_text_reader.h"

#include <cctype>
#include <cstring>

#include <boost/archive/basic_archive.hpp>

void archive_text_reader_t::end() {
  separator('\n');
  if (pos_ != text_.size()) damaged();
}

void archive_text_reader_t::header() {
  const char* const signature_text = boost::archive::BOOST_ARCHIVE_SIGNATURE();
  const std::string signature = std::to_string(std::strlen(signature_text)) + ' ' + signature_text + ' ';
  if (!at(signature)) fail(boost::archive::archive_exception::invalid_signature);
  pos_ += signature.size();
  const std::string version = std::to_string(static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION())) + ' ';
  if (!at(version)) fail(boost::archive::archive_exception::unsupported_version);
  // Steps back over the trailing blank, which the next field expects as its own separator.
  pos_ += version.size() - 1;
}

void archive_text_reader_t::class_info(unsigned tracking, unsigned version) {
  // The expected version doubles as the upper bound: a larger number is refused while being read,
  // a smaller one by the comparison.
  if (number(' ', 1) != tracking || number(' ', version) != version) damaged();
}

std::string archive_text_reader_t::string_field() {
  const std::size_t size = number(' ', text_.size());
  separator(' ');
  // Compared with what is left rather than added to pos_, so a huge length cannot wrap around.
  if (size > text_.size() - pos_) damaged();
  const std::size_t start = pos_;
  pos_ += size;
  return text_.substr(start, size);
}

unsigned long long archive_text_reader_t::number(char sep, unsigned long long max) {
  if (sep) separator(sep);
  if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) damaged();
  // A zero must stand alone: "0" is accepted, "07" is refused.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) damaged();
    return 0;
  }
  unsigned long long value = 0;
  while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
    const unsigned digit = static_cast<unsigned>(text_[pos_] - '0');
    // Tested before multiplying, so value never passes max or overflows. With max 25, "25" passes,
    // "26" fails on its last digit and "251" on its third.
    if (value > max / 10 || (value == max / 10 && digit > max % 10)) damaged();
    value = value * 10 + digit;
    ++pos_;
  }
  return value;
}

void archive_text_reader_t::separator(char sep) {
  if (pos_ >= text_.size() || text_[pos_] != sep) damaged();
  ++pos_;
}

bool archive_text_reader_t::at(const std::string& token) const {
  // pos_ never exceeds the text's size, so compare cannot throw; a remainder shorter than the
  // token is simply unequal.
  return text_.compare(pos_, token.size(), token) == 0;
}

namespace {

// The archive's error of a code with the reason after its text.
class archive_refusal_t : public boost::archive::archive_exception {
 public:
  // The full text is composed here because what() may not throw and must return a pointer that
  // outlives the call.
  archive_refusal_t(exception_code code, const char* reason)
      : archive_exception(code), text_(std::string(archive_exception::what()) + ": " + reason) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

void archive_text_reader_t::fail(boost::archive::archive_exception::exception_code code, const char* reason) {
  if (reason) throw archive_refusal_t(code, reason);
  throw boost::archive::archive_exception(code);
}

void archive_text_reader_t::damaged(const char* reason) {
  fail(boost::archive::archive_exception::input_stream_error, reason);
}

void archive_text_reader_t::unknown_class(const char* reason) {
  fail(boost::archive::archive_exception::unregistered_class, reason);
}
