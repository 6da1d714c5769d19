// The tokens of a text archive of the serialization library, read exactly as
// its writer lays them out. Stored data that others could change is read
// through this rather than the library's own reader: that one takes class
// ids, object ids and tracking flags from the text as they come, and a
// forged one makes it index past its tables or hand out an object of another
// class. A reader built on this one checks every token against what the
// writer would put in its place:
//  - the header: the library's signature and the library version the writer
//    writes, as the first tokens;
//  - tokens separated by one blank, but a new object's id that starts a
//    line; numbers in plain decimal, without sign or leading zero, in the
//    range of their field; a string as its length, a blank and that many
//    bytes, which can be anything;
//  - the final line end as the last byte.
// Nothing is allocated for a length before the text is seen to hold it.
// Every refusal throws the library's archive_exception, its text followed by
// the reason where one is given.
#pragma once

#include <cstddef>
#include <string>

#include <boost/archive/archive_exception.hpp>

class archive_text_reader_t {
 public:
  explicit archive_text_reader_t(const std::string& text) : text_(text) {}

  // The final line end, and nothing after it.
  void end();

 protected:
  // The library's signature and the library version the writer writes, each
  // with the blank after it; the position is left on that blank.
  void header();
  // A class's tracking flag and version.
  void class_info(unsigned tracking, unsigned version);
  // A plain decimal number of at most max after its separator (0: none).
  unsigned long long number(char sep, unsigned long long max);
  // A string: its length after a blank, a blank, the bytes.
  std::string string_field();
  void separator(char sep);
  bool at(const std::string& token) const;
  // The bytes not read yet.
  std::size_t left() const { return text_.size() - pos_; }

  [[noreturn]] static void fail(boost::archive::archive_exception::exception_code code,
                                const char* reason = nullptr);
  [[noreturn]] static void damaged(const char* reason = nullptr);
  [[noreturn]] static void unknown_class(const char* reason = nullptr);

  const std::string& text_;
  std::size_t pos_ = 0;
};
