/*
 * Turns ini text into a map of "Section/Name" keys and answers lookups on it. The text is cut into
 * lines, and a chain of line readers shares one cursor and one current section name: the first
 * reader that accepts a line moves the cursor past it. Parsing adds to the values a key already
 * has, while set replaces them. Lookups and conversions throw on trouble, which the getters with a
 * default turn into warnings.
 */
#include "agent/core/config.h"

#include <ctype.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "agent/core/config_getters.h"
#include "agent/core/utils.h"
#include "platform/ascii.h"

parse_error::parse_error(unsigned line, const std::string& message)
    : std::runtime_error("Parse error at line " + std::to_string(line) + ": " + message),
      line_(line) {}

parse_error::parse_error(const std::string& path, const parse_error& error)
    : std::runtime_error("in " + path + ": " + error.what()), line_(error.line()) {}

namespace {

// White space of the C library's "C" locale, independent of the process locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string& s) {
  std::string::size_type b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Cut at the first '#' or ';' wherever it stands, then trim.
std::string strip_comment(const std::string& line) {
  return trim(line.substr(0, line.find_first_of("#;")));
}

struct cursor_t {
  std::vector<std::string> lines;
  size_t pos = 0;  // next unread line; its number is pos + 1
};

class parser {
 public:
  // Returning false must leave the cursor and the section as they were, because the next reader
  // looks at the same line. Returning true means at least one line was consumed.
  virtual bool parse(cursor_t& cur, config_t::params_t& params, ci_string& section,
                     const std::string& source) = 0;
  virtual ~parser() {}
};

class empty_parser : public parser {
 public:
  bool parse(cursor_t& cur, config_t::params_t&, ci_string&, const std::string&) override {
    if (!strip_comment(cur.lines[cur.pos]).empty()) return false;
    ++cur.pos;
    return true;
  }
};

class sec_parser : public parser {
 public:
  bool parse(cursor_t& cur, config_t::params_t&, ci_string& section,
             const std::string&) override {
    const std::string text = strip_comment(cur.lines[cur.pos]);
    // A section name left open is no parameter line that lacks its '='.
    if (!text.empty() && text[0] == '[' && text[text.size() - 1] != ']' && text.find('=') == std::string::npos)
      throw parse_error(static_cast<unsigned>(cur.pos + 1), "No ']' closing the section name");
    // "[]" is too short to hold a name and falls through to data_parser, which throws as there is
    // no '='. "[a]=x" falls through too and becomes a parameter named "[a]".
    if (text.size() <= 2 || text[0] != '[' || text[text.size() - 1] != ']') return false;
    const std::string name = trim(text.substr(1, text.size() - 2));
    section.assign(name.data(), name.size());
    ++cur.pos;
    return true;
  }
};

class data_parser : public parser {
 public:
  bool parse(cursor_t& cur, config_t::params_t& params, ci_string& section,
             const std::string& source) override {
    const std::string& first = cur.lines[cur.pos];
    // Moved before the checks, so line_no is the one-based number of this line and stays so when
    // continuation lines advance the cursor.
    ++cur.pos;
    const unsigned line_no = static_cast<unsigned>(cur.pos);
    std::string::size_type eq = first.find('=');
    if (eq == std::string::npos) throw parse_error(line_no, "No '=' sign found");
    const std::string name = trim(first.substr(0, eq));
    if (name.empty()) throw parse_error(line_no, "Parameter name empty");

    enum state_t { START, PLAIN, BLANK, QUOTED, ESCAPE, DONE };
    // Starting with one empty value makes "Name =" store a single empty string rather than an
    // empty list, which get refuses.
    std::list<std::string> values(1);
    std::string pending;
    state_t state = START, ret = PLAIN;
    const std::string* line = &first;
    size_t i = eq + 1;
    while (state != DONE) {
      if (i >= line->size()) {
        // A backslash at the end of a line joins the next line in the state it interrupted, so a
        // quoted value can continue there. With no line left, the backslash is dropped.
        if (state == ESCAPE && cur.pos < cur.lines.size()) {
          line = &cur.lines[cur.pos++];
          i = 0;
          state = ret;
          continue;
        }
        break;
      }
      const char c = (*line)[i++];
      std::string& v = values.back();
      switch (state) {
        case START:
          if (is_space(c)) break;
          if (c == '#' || c == ';') {
            state = DONE;
            break;
          }
          state = PLAIN;
          --i;  // handle it in PLAIN
          break;
        case PLAIN:
          if (c == '#' || c == ';') {
            state = DONE;
          } else if (c == '"') {
            // Quotes are kept until strip_quotes runs below. Between them commas, '#' and ';' are
            // ordinary characters.
            v += c;
            state = QUOTED;
          } else if (c == ',') {
            values.emplace_back();
            state = START;
          } else if (c == '\\') {
            ret = PLAIN;
            state = ESCAPE;
          } else if (c == ' ' || c == '\t') {
            // Blanks wait in pending until the next character decides: text brings them back,
            // while a comma, a comment or the end of the line drops them. "a  b  ,c" gives "a  b"
            // and "c".
            pending.assign(1, c);
            state = BLANK;
          } else {
            v += c;
          }
          break;
        case BLANK:
          if (is_space(c)) {
            pending += c;
          } else if (c == '#' || c == ';') {
            pending.clear();
            state = DONE;
          } else if (c == ',') {
            pending.clear();
            values.emplace_back();
            state = START;
          } else {
            v += pending;
            pending.clear();
            state = PLAIN;
            --i;
          }
          break;
        case QUOTED:
          if (c == '"') {
            v += c;
            state = PLAIN;
          } else if (c == '\\') {
            ret = QUOTED;
            state = ESCAPE;
          } else {
            v += c;
          }
          break;
        case ESCAPE:
          // The escaped character loses any special meaning, so "a\,b" is the one value "a,b".
          v += c;
          state = ret;
          break;
        case DONE:
          break;
      }
    }

    ci_string key = section;
    key += "/";
    key.append(name.data(), name.size());
    // An existing key keeps its values and gets the new ones after them, so a name given twice
    // counts as having multiple values. The source is that of the last text that added to it.
    config_t::param_t& p = params[key];
    for (std::string& v : values) {
      strip_quotes(v);
      p.values.push_back(v);
    }
    p.source = source;
    return true;
  }
};

}  // namespace

void config_t::parse_file(const std::string& path) {
  const std::string text = read_whole_file(path, max_config_file_size);
  try {
    parse_text(text, path);
  } catch (const parse_error& e) {
    // A line number alone does not say which of the agent's files is wrong.
    throw parse_error(path, e);
  }
}

void config_t::parse_text(const std::string& text, const std::string& source) {
  cursor_t cur;
  // Runs of CR and LF are one separator: blank lines give no line at all.
  boost::split(cur.lines, text, boost::is_any_of("\r\n"), boost::token_compress_on);
  empty_parser p_empty;
  sec_parser p_sec;
  data_parser p_data;
  // data_parser must come last: it takes or rejects whatever reaches it, blank and section lines
  // included. As it consumes a line or throws, the outer loop cannot stall.
  parser* const chain[] = {&p_empty, &p_sec, &p_data};
  ci_string section;
  while (cur.pos < cur.lines.size()) {
    for (parser* p : chain)
      if (p->parse(cur, params_, section, source)) break;
  }
}

// The name is the full "Section/Name" key. Runs of commas count as one separator and blanks are
// kept: "a,,b" gives "a" and "b", and empty text gives one empty value.
void config_t::set(const std::string& name, const std::string& source, const std::string& value) {
  std::list<std::string> values;
  boost::split(values, value, boost::is_any_of(","), boost::token_compress_on);
  param_t& p = params_[ci_string(name.data(), name.size())];
  p.source = source;
  p.values.swap(values);
}

// Callers take front() of the result unchecked, so an empty list has to throw here. The reference
// points into the map and dies with its entry, for instance in clear.
const config_t::param_t& config_t::get(const std::string& name) const {
  params_t::const_iterator it = params_.find(ci_string(name.data(), name.size()));
  if (it == params_.end()) throw param_not_found(name);
  if (it->second.values.empty())
    throw std::logic_error(error_text("Empty value std::list for ", name));
  return it->second;
}

bool config_t::has(const std::string& name) const {
  return params_.count(ci_string(name.data(), name.size())) != 0;
}

std::string config_t::error_text(const std::string& message, const std::string& name) const {
  std::string out;
  params_t::const_iterator it = params_.find(ci_string(name.data(), name.size()));
  if (it != params_.end() && !it->second.source.empty()) out = "in " + it->second.source;
  if (!name.empty()) out += " at parameter \"" + name + "\"";
  out += ": ";
  out += message;
  return out;
}

void config_t::throw_error(const std::string& message, const std::string& name) const {
  throw std::runtime_error(error_text(message, name));
}

bool config_t::to_bool(const std::string& value, const std::string& name) const {
  const char* v = value.c_str();
  // The comparisons on v stop at a NUL, so without the length check "yes" followed by a NUL and
  // more text would count as true.
  if (value.size() == std::strlen(v)) {
    using platform::ascii_iequals;
    if (ascii_iequals(v, "y") || ascii_iequals(v, "yes") || ascii_iequals(v, "true") || value == "1") return true;
    if (ascii_iequals(v, "n") || ascii_iequals(v, "no") || ascii_iequals(v, "false") || value == "0") return false;
  }
  throw_error("Cannot construct boolean value from\"" + shown_value(value) + "\"", name);
}

void config_t::warn(const std::string& text) const {
  if (warning_handler_) warning_handler_(text);
}

void config_t::warn_default(const std::string& default_text, const std::string& message) const {
  warn(message + ". Default value (" + default_text + ") used.");
}
