/*
 * Parses ini-style text into a flat map by offering the current line to a list of small parsers
 * until one takes it. They share a parse_context, whose cursor moves past the lines taken, and the
 * current section name, which sec_parser sets and data_parser puts in front of its keys. The order
 * of the list decides how a line is read: data_parser comes last and either takes its line or
 * throws, so each round of the loop moves forward.
 */
#include "agent/core/comp_config.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

#include "agent/core/utils.h"

namespace comp_config {
namespace {

typedef std::vector<std::string> lines_t;

struct parse_context {
  lines_t lines;
  // The next line to look at; also the 1-based number of the last line taken.
  std::size_t cursor = 0;

  bool at_end() const { return cursor >= lines.size(); }
  const std::string& current() const { return lines[cursor]; }
};

class parse_error : public std::runtime_error {
 public:
  parse_error(std::size_t line, const std::string& message)
      : std::runtime_error("Parse error at line " + std::to_string(line) + ": " + message) {}
};

// The cast is needed because isspace is undefined for negative char values.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim_copy(const std::string& s) {
  std::string::size_type b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void trim_right(std::string& s) {
  std::string::size_type e = s.size();
  while (e > 0 && is_space(s[e - 1])) --e;
  s.erase(e);
}

// Every single CR and every single LF ends a line: a CR LF line end leaves
// an empty line behind, and line numbers count it.
lines_t split_lines(const std::string& text) {
  // Text that ends in a line end gives one more empty line, and empty text gives a single empty
  // line.
  lines_t lines;
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type at = text.find_first_of("\r\n", from);
    if (at == std::string::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

// The line cut at its first "#" or ";", quotes notwithstanding, and trimmed.
std::string strip_comment(const std::string& line) {
  return trim_copy(line.substr(0, line.find_first_of("#;")));
}

// Sets name only on success; sec_parser relies on this, as it passes the current section itself.
// "[Net] # x" gives "Net", while "[a#b]" is cut to "[a" and is no header.
bool section_header(const std::string& line, std::string& name) {
  const std::string s = strip_comment(line);
  if (s.size() <= 2 || s.front() != '[' || s.back() != ']') return false;
  name = trim_copy(s.substr(1, s.size() - 2));
  return true;
}

bool is_header(const std::string& line) {
  std::string name;
  return section_header(line, name);
}

bool equals_nocase(const std::string& text, const char* word) {
  return ci_string(text.data(), text.size()) == word;
}

// Parsers are tried in turn. One that returns false must leave out and section as they were, since
// the loop puts back only the cursor.
class parser {
 public:
  // True when it took one or more lines; the cursor then points behind them.
  virtual bool accept(parse_context& ctx, app_config_map_t& out, std::string& section) = 0;
  virtual ~parser() {}
};

class empty_parser : public parser {
 public:
  // Lines holding only a comment count as empty too. They have to be taken before data_parser sees
  // them, which would throw for the missing "=".
  bool accept(parse_context& ctx, app_config_map_t&, std::string&) override {
    if (!strip_comment(ctx.current()).empty()) return false;
    ++ctx.cursor;
    return true;
  }
};

class rule_parser : public parser {
 public:
  explicit rule_parser(const regex_map_t& rules) : rules_(rules) {}

  bool accept(parse_context& ctx, app_config_map_t& out, std::string&) override {
    std::string name, target;
    // A header that no rule matches is left to sec_parser, and its lines are then read as ordinary
    // values.
    if (!section_header(ctx.current(), name) || !rules_.lookup(name, target)) return false;
    std::string block = ctx.current() + "\n";
    // Stops at the next header of any kind without taking it, so the main loop decides what that
    // section is.
    for (++ctx.cursor; !ctx.at_end() && !is_header(ctx.current()); ++ctx.cursor) {
      const std::string& line = ctx.current();
      // Only comments in the very first column go; indented ones are part
      // of the text the component reads.
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      block += line;
      block += '\n';
    }
    // Drops one leading slash: "/Rules" becomes "Rules", while a target of just "/" stays.
    if (target.size() > 1 && target[0] == '/') target.erase(0, 1);
    // Appends, so several sections that lead to one target are joined in file order.
    out[ci_string(target.data(), target.size())] += block;
    return true;
  }

 private:
  const regex_map_t& rules_;
};

class sec_parser : public parser {
 public:
  bool accept(parse_context& ctx, app_config_map_t&, std::string& section) override {
    if (!section_header(ctx.current(), section)) return false;
    ++ctx.cursor;
    return true;
  }
};

class mime_parser : public parser {
 public:
  bool accept(parse_context& ctx, app_config_map_t& out, std::string&) override {
    if (!equals_nocase(strip_comment(ctx.current()), "mimestart")) return false;
    std::string block;
    for (;;) {
      // Checked before each line is taken. The cursor then equals the number of lines, so the
      // error names the last one.
      if (ctx.at_end())
        throw parse_error(ctx.cursor, "Unterminated mime rules section (MimeEnd expected)");
      const std::string& line = ctx.lines[ctx.cursor++];
      block += line;
      block += '\n';
      // Tested after the line was added, so the end marker is part of the block, as the start
      // marker is.
      if (equals_nocase(strip_comment(line), "mimeend")) break;
    }
    out["_MIME_RULES"] += block;
    return true;
  }
};

// "name = value", the value possibly continued over several lines.
class data_parser : public parser {
 public:
  bool accept(parse_context& ctx, app_config_map_t& out, std::string& section) override {
    enum { VALUE = 1, ESCAPE = 2, QUOTED = 3, BLANKS = 4 };
    // The line is taken before it is checked, so the cursor already holds its number for the
    // errors below.
    const std::string* line = &ctx.lines[ctx.cursor++];

    // Only the first "=" divides the line: "a = b=c" has the value "b=c".
    const std::string::size_type eq = line->find('=');
    if (eq == std::string::npos) throw parse_error(ctx.cursor, "No '=' sign found");
    const std::string name = trim_copy(line->substr(0, eq));
    if (name.empty()) throw parse_error(ctx.cursor, "Parameter name empty");
    // Before the first section header the section is empty, and the key is "/name".
    const std::string key = section + "/" + name;
    std::string& value = out[ci_string(key.data(), key.size())];
    // "A = 1" followed by "A = 2" gives "1,2". An empty earlier value gets no comma.
    if (!value.empty()) value += ',';

    // back remembers the state in which an escape began, so that a backslash inside quotes returns
    // to the quoted text.
    int state = BLANKS, back = VALUE;
    std::string::size_type i = eq + 1;
    // Inside the switch, continue goes on with the value, and break leads to the break below it,
    // which ends the value.
    for (;;) {
      const bool eol = i >= line->size();
      const char c = eol ? '\0' : (*line)[i];
      switch (state) {
        // Skips blanks only right after the "="; the character that ends them is handled by VALUE
        // without being consumed.
        case BLANKS:
          if (!eol && (c == ' ' || c == '\t')) {
            ++i;
          } else {
            state = VALUE;
          }
          continue;
        case VALUE:
          // Comment signs end the value only outside quotes: from "a;b" ;c with its quotes, the
          // quoted part stays whole and ;c is dropped.
          if (eol || c == '#' || c == ';') break;
          if (c == '"') {
            state = QUOTED;
          } else if (c == '\\') {
            back = VALUE;
            state = ESCAPE;
            ++i;
            continue;
          }
          value += c;
          ++i;
          continue;
        case QUOTED:
          if (eol) break;  // an open quote is accepted
          if (c == '"') {
            state = VALUE;
          } else if (c == '\\') {
            back = QUOTED;
            state = ESCAPE;
            ++i;
            continue;
          }
          value += c;
          ++i;
          continue;
        case ESCAPE:
          // A backslash at the end of a line moves on to the next one, whose leading blanks are
          // kept because the state does not return to BLANKS. On the last line it just ends the
          // value.
          if (eol) {
            if (ctx.at_end()) break;
            line = &ctx.lines[ctx.cursor++];
            i = 0;
          } else {
            value += c;
            ++i;
          }
          state = back;
          continue;
      }
      break;
    }
    // Removes the blanks left in front of a comment or at the end of the line.
    trim_right(value);
    return true;
  }
};

void parse_text(const std::string& text, const regex_map_t& rules, bool mime,
                app_config_map_t& out) {
  parse_context ctx;
  ctx.lines = split_lines(text);

  empty_parser empty;
  rule_parser rule(rules);
  sec_parser sec;
  mime_parser mime_blocks;
  data_parser data;
  // rule must precede sec, because sec takes every header. The mime parser must precede data: with
  // mime off, a MimeStart line reaches data_parser and fails for want of "=".
  std::vector<parser*> parsers{&empty, &rule, &sec};
  if (mime) parsers.push_back(&mime_blocks);
  parsers.push_back(&data);

  std::string section;
  while (!ctx.at_end()) {
    for (parser* p : parsers) {
      const std::size_t at = ctx.cursor;
      if (p->accept(ctx, out, section)) break;
      ctx.cursor = at;
    }
  }
}

}  // namespace

void parse(const std::string& path, const regex_map_t& rules, bool mime, app_config_map_t& out) {
  parse_text(read_whole_file(path, max_config_file_size), rules, mime, out);
}

}  // namespace comp_config
