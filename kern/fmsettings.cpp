/*
 * Converts a settings record to and from one text of blank-separated tokens. load() resets the
 * fields, splits the text, checks the token count that the version calls for, then reads the
 * numbers, the list of texts and the list of email entries in sequence. store() appends the same
 * sequence, so the two must change together. Parsing problems end up in the record's inherited
 * error text, and what was read before the problem stays in the record.
 */
#include "kern/fmsettings.h"

#include <exception>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/quoting.h"

namespace {

// Token reader that never runs past the last token: it reports how many
// tokens the record would have needed instead.
struct reader_t {
  const szn_tokens_t& tokens;
  size_t pos;
  errorinfo_t& error;

  // With 14 tokens and pos 14 the message says "less than 15", the count needed to go on. pos does
  // not move on failure.
  bool need() {
    if (pos < tokens.size()) return true;
    error.text = "skitter/nt registry item number less than " + std::to_string(pos + 1);
    return false;
  }
  bool num(d_uint32_t& v) {
    if (!need()) return false;
    // string_to_num() may raise on a bad token; load() catches that and keeps the message.
    v = string_to_num(tokens[pos++]);
    return true;
  }
  bool text(std::string& v) {
    if (!need()) return false;
    dequote_string(tokens[pos++], v);
    return true;
  }
};

void put_text(std::string& out, const std::string& s) {
  quote_string(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
}

}  // namespace

void skitter_nt_settings_t::email_t::reset() {
  text1.clear();
  text2.clear();
  text3.clear();
  text4.clear();
  number = 0xffffffffu;
  text5.clear();
  text6.clear();
}

void skitter_nt_settings_t::email_t::load(errorinfo_t& error, const szn_tokens_t& tokens,
                                          size_t& pos) {
  KERN_POINT();
  // pos is compared first because the unsigned subtraction would wrap around if pos were past the
  // end.
  if (pos > tokens.size() || tokens.size() - pos < 7) {
    error.text = "emails item number less than 7";
    return;
  }
  dequote_string(tokens[pos], text1);
  dequote_string(tokens[pos + 1], text2);
  dequote_string(tokens[pos + 2], text3);
  dequote_string(tokens[pos + 3], text4);
  try {
    number = string_to_num(tokens[pos + 4]);
  } catch (d_exception_t_shell_t& e) {
    // A bad number does not stop the entry: the remaining texts are read and pos still moves by
    // seven. The caller learns of it from the error text only.
    error.text = e.what();
  }
  dequote_string(tokens[pos + 5], text5);
  dequote_string(tokens[pos + 6], text6);
  pos += 7;
}

void skitter_nt_settings_t::email_t::store(std::string& out) const {
  KERN_POINT();
  put_text(out, text1);
  out += ' ';
  put_text(out, text2);
  out += ' ';
  put_text(out, text3);
  out += ' ';
  put_text(out, text4);
  out += ' ';
  out += std::to_string(number);
  out += ' ';
  put_text(out, text5);
  out += ' ';
  put_text(out, text6);
}

void skitter_nt_settings_t::clear() {
  texts.clear();
  emails.clear();
  // A fresh record is therefore stored in the version 2 layout, which has 15 tokens when both
  // lists are empty.
  version = 2;
  value1 = 0xffffffffu;
  value2 = 0;
  value3 = value4 = value5 = value6 = value7 = value8 = value9 = value10 = value11 = value12 =
      value13 = 0xffffffffu;
  value14 = 10;
  value15 = 0xffffffffu;
}

void skitter_nt_settings_t::load(const std::string& source) {
  KERN_POINT();
  clear();
  szn_tokens_t tokens;
  szn_split(tokens, source, ' ');
  // 14 is the shortest record, version 1: the version, eleven common numbers and two list counts.
  // Version 2 adds one number, version 3 another and version 4 two more, which gives the minimums
  // 15, 16 and 18 below.
  if (tokens.size() < 14) {
    text = "skitter/nt registry item number less than 14";
    return;
  }
  // The record itself serves as the reader's error object, so a failed read sets this->text.
  reader_t r{tokens, 0, *this};
  try {
    r.num(version);
    if (version < 1 || version > 4) {
      text = "invalid SkITter/NT settings version #" + std::to_string(version) + ", expected 1..4";
      return;
    }
    if (version == 2 && tokens.size() < 15) {
      text = "SkITter/NT V2 registry items number less than 15";
      return;
    }
    if (version == 3 && tokens.size() < 16) {
      text = "SkITter/NT V3 registry items number less than 16";
      return;
    }
    if (version == 4 && tokens.size() < 18) {
      text = "SkITter/NT V4 registry items number less than 18";
      return;
    }
    // These results need no check, as the token counts above cover them. Fields that an older
    // version lacks keep their values from clear().
    if (version >= 2) r.num(value15);
    if (version >= 3) r.num(value6);
    if (version >= 4) {
      r.num(value7);
      r.num(value9);
    }
    // This is token order, not numeric order: value6, value7, value9 and value15 are missing here
    // because they belong to the version-dependent part.
    d_uint32_t* common[] = {&value1, &value2,  &value3,  &value4,  &value5, &value8,
                            &value10, &value11, &value12, &value13, &value14};
    for (d_uint32_t* v : common)
      if (!r.num(*v)) return;
    d_uint32_t n = 0;
    if (!r.num(n)) return;
  
    // The count comes from the input, but a count that is too large ends at the first missing
    // token.
    for (d_uint32_t i = 0; i < n; ++i) {
      std::string t;
      if (!r.text(t)) return;
      texts.push_back(t);
    }
    d_uint32_t m = 0;
    if (!r.num(m)) return;
    for (d_uint32_t i = 0; i < m; ++i) {
      email_t entry;
      entry.load(*this, tokens, r.pos);
      // The entry reports only through text, so it is kept only while text is empty; this requires
      // text to be empty before load() starts.
      if (!text.empty()) return;
      emails.push_back(entry);
    }
  } catch (d_exception_t_shell_t& e) {
    text = e.what();
  } catch (std::exception& e) {
    text = e.what();
  }
}

void skitter_nt_settings_t::store(std::string& out) const {
  KERN_POINT();
  out += std::to_string(version);
  out += ' ';
  if (version >= 2) out += std::to_string(value15) + ' ';
  if (version >= 3) out += std::to_string(value6) + ' ';
  if (version >= 4) out += std::to_string(value7) + ' ' + std::to_string(value9) + ' ';
  const d_uint32_t common[] = {value1, value2, value3, value4, value5, value8,
                               value10, value11, value12, value13, value14};
  // 11 is the length of common, whose order must match the array in load(). The separator goes
  // between numbers only, since the part before already ends in a blank.
  for (size_t i = 0; i < 11; ++i) {
    if (i) out += ' ';
    out += std::to_string(common[i]);
  }
  out += ' ';
  out += std::to_string(static_cast<unsigned long>(texts.size()));
  for (const auto& t : texts) {
    out += ' ';
    put_text(out, t);
  }
  out += ' ';
  out += std::to_string(static_cast<unsigned long>(emails.size()));
  for (const auto& e : emails) {
    out += ' ';
    e.store(out);
  }
}
