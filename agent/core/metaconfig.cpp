#include "agent/core/metaconfig.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/phoenix/bind/bind_member_function.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/lex_lexertl.hpp>
#include <boost/spirit/include/qi.hpp>

namespace {

namespace lex = boost::spirit::lex;
namespace qi = boost::spirit::qi;
namespace phx = boost::phoenix;

typedef std::string::const_iterator base_iterator_t;
typedef lex::lexertl::token<base_iterator_t, boost::mpl::vector<std::string> > token_t;
typedef lex::lexertl::lexer<token_t> lexer_engine_t;

// Tokens of the grammar (state INITIAL) and what is skipped between them
// (state "WS"). Longest match wins; on equal length the first rule listed.
template <typename Lexer>
struct amc_lexer : lex::lexer<Lexer> {
  amc_lexer()
      : application("(?i:application)"),
        id("(?i:id)"),
        conffile("(?i:inifile)|(?i:conffile)"),
        components("(?i:components)"),
        endcomponents("(?i:endcomponents)"),
        endapplication("(?i:endapplication)"),
        comma(","),
        number("[0-9]+"),
        string(R"re((([^,#\n\t "\\]|\\[^\n])+)|(\"([^"\\]|\\.)*\"))re") {
    this->self = application | id | conffile | components | endcomponents | endapplication |
                 comma | number | string;
    // Blanks, comments up to and including their newline, line continuations.
    this->self("WS") = lex::token_def<>("[ \\t\\n]+") | "#[^\\n]*\\n" | "\\\\\\n";
  }

  lex::token_def<lex::omit> application, id, conffile, components, endcomponents,
      endapplication, comma;
  lex::token_def<std::string> number, string;
};

typedef amc_lexer<lexer_engine_t> lexer_t;
typedef lexer_t::iterator_type token_iterator_t;
typedef qi::in_state_skipper<lexer_t::lexer_def> skipper_t;

// Line of a reading position: that of the character there when the scanner
// stopped at it, else that of the last character before it that is not
// blank (the end of the last token read, whatever blanks followed it).
unsigned line_at(base_iterator_t begin, base_iterator_t pos, base_iterator_t end) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  if (pos == end || blank(*pos)) {
    while (pos != begin && blank(*(pos - 1))) --pos;
    if (pos != begin) --pos;
  }
  return 1 + static_cast<unsigned>(std::count(begin, pos, '\n'));
}

bool to_u32(const std::string& digits, d_uint32_t& out) {
  d_uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<d_uint32_t>(value);
  return true;
}

// The parse state lives as long as the parser: a parse does not clear it,
// only reset does. Every application block sets name and id and clears its
// lists before any of its components is delivered, so nothing carries over
// from one file to the next.
struct amc_grammar : qi::grammar<token_iterator_t, skipper_t> {
  typedef qi::rule<token_iterator_t, skipper_t> rule_t;

  amc_grammar(const lexer_t& tok, const amc_parser_t::component_callback_t& on_component,
              const amc_parser_t::error_callback_t& on_error_cb)
      : amc_grammar::base_type(start, "Application definitions"),
        app_id(0),
        component_cb(on_component),
        error_cb(on_error_cb) {
    start = +app_definition;
    // The component list is written as one required definition followed by
    // any number more, so that a block without components names the
    // definition it was waiting for.
    app_definition = application_r > app_name_r > id_r > app_number_r >
                     *(conffile_r > conf_path_r) > components_r > component_definition >
                     *component_definition > endcomponents_r > endapplication_r;
    component_definition = (component_name_r > (section_name_r % comma_r))
        [phx::bind(&amc_grammar::deliver, this)];

    application_r = tok.application[phx::bind(&amc_grammar::clear_files, this)];
    app_name_r = tok.string[phx::bind(&amc_grammar::set_app_name, this, qi::_1)];
    id_r = tok.id;
    app_number_r = tok.number[phx::bind(&amc_grammar::set_app_id, this, qi::_1, qi::_pass)];
    conffile_r = tok.conffile;
    conf_path_r = tok.string[phx::bind(&amc_grammar::add_file, this, qi::_1)];
    components_r = tok.components;
    component_name_r = tok.string[phx::bind(&amc_grammar::set_component, this, qi::_1, qi::_pass)];
    section_name_r = tok.string[phx::bind(&amc_grammar::add_section, this, qi::_1)];
    comma_r = tok.comma;
    endcomponents_r = tok.endcomponents;
    endapplication_r = tok.endapplication;

    start.name("Application definitions");
    app_definition.name("Application definition");
    component_definition.name("Component definition");
    application_r.name("Application");
    app_name_r.name("Application name");
    id_r.name("Id");
    app_number_r.name("Application number");
    conffile_r.name("ConfFile");
    conf_path_r.name("Config file path");
    components_r.name("Components");
    component_name_r.name("Component name");
    section_name_r.name("Section name");
    comma_r.name("Comma");
    endcomponents_r.name("EndComponents");
    endapplication_r.name("EndApplication");

    qi::on_error<qi::fail>(start, phx::bind(&amc_grammar::on_error, this, qi::_3, qi::_2, qi::_4));
  }

  void clear_files() { files.clear(); }
  void set_app_name(const std::string& token) { app_name = unquote_token(token); }
  // A number that does not fit in 32 bits is not an application number.
  void set_app_id(const std::string& digits, bool& pass) {
    d_uint32_t value;
    if (to_u32(digits, value))
      app_id = value;
    else
      pass = false;
  }
  void add_file(const std::string& token) { files.push_back(unquote_token(token)); }
  // An empty text ("") names no component: the component list ends before
  // it, so the block fails where it expected a component or its end.
  void set_component(const std::string& token, bool& pass) {
    std::string name = unquote_token(token);
    if (name.empty()) {
      pass = false;
      return;
    }
    component_name.swap(name);
    sections.clear();
    mark_line();
  }
  void add_section(const std::string& token) { sections.push_back(unquote_token(token)); }
  void deliver() { component_cb(app_name, app_id, files, component_name, sections); }
  void on_error(token_iterator_t where, token_iterator_t last, const boost::spirit::info& what) {
    // The line of the token that was not the expected one. The parser may
    // have read past it while trying what could come before, so this is
    // not always the last token read; a token whose text was already taken
    // as a value no longer knows where it stood, and then the last token
    // read stands in for it. The scanner's token for a character it cannot
    // read holds no text at all: the scanner stopped at that character, so
    // the position it stands at is the place.
    const boost::iterator_range<base_iterator_t>* range =
        where == last || !where->is_valid()
            ? nullptr
            : boost::get<boost::iterator_range<base_iterator_t> >(&where->value());
    if (range && scan_pos)
      line = line_at(text_begin, range->begin(), text_end);
    else
      mark_line();
    error_marked = true;
    std::ostringstream text;
    text << "[Metaconfig data] Parse error: Expected " << what;
    if (error_cb) error_cb(text.str());
  }

  // The scanner has read up to *scan_pos, which is as far as the parser has
  // looked.
  void mark_line() {
    if (scan_pos) line = line_at(text_begin, *scan_pos, text_end);
  }

  void reset() {
    app_name.clear();
    component_name.clear();
    files.clear();
    sections.clear();
  }

  std::string app_name;
  std::string component_name;
  d_uint32_t app_id;
  std::vector<std::string> files;
  std::vector<std::string> sections;
  amc_parser_t::component_callback_t component_cb;
  amc_parser_t::error_callback_t error_cb;
  // The text being parsed and the scanner's position in it (set only while
  // a parse runs), and the line last marked.
  const base_iterator_t* scan_pos = nullptr;
  base_iterator_t text_begin, text_end;
  unsigned line = 1;
  bool error_marked = false;  // line is that of an expectation failure

  rule_t start, app_definition, component_definition, application_r, app_name_r, id_r,
      app_number_r, conffile_r, conf_path_r, components_r, component_name_r, section_name_r,
      comma_r, endcomponents_r, endapplication_r;
};

class parser_impl : public amc_parser_t {
 public:
  parser_impl(const component_callback_t& on_component, const error_callback_t& on_error)
      : grammar_(lexer_, on_component, on_error) {}

  void parse(const std::string& text) override {
    // The scanner advances `first` past every token it reads.
    base_iterator_t first = text.begin();
    grammar_.scan_pos = &first;
    grammar_.text_begin = text.begin();
    grammar_.text_end = text.end();
    grammar_.line = 1;
    grammar_.error_marked = false;
    struct detach_t {
      amc_grammar& g;
      ~detach_t() { g.scan_pos = nullptr; }
    } detach{grammar_};
    // The scanner's state machine is built on the first begin() and kept.
    token_iterator_t iter = lexer_.begin(first, text.end());
    token_iterator_t end = lexer_.end();
    const bool ok = qi::phrase_parse(iter, end, grammar_, qi::in_state("WS")[lexer_.self]);
    if ((iter != end || !ok) && !grammar_.error_marked) grammar_.mark_line();
    if (iter != end) throw std::runtime_error("Not the whole file was parsed");
    if (!ok) throw std::runtime_error("Parse failed due to syntax errors");
  }

  void reset() override { grammar_.reset(); }
  unsigned line() const override { return grammar_.line; }

 private:
  lexer_t lexer_;
  amc_grammar grammar_;
};

}  // namespace

std::string unquote_token(const std::string& token) {
  std::string::size_type b = 0, e = token.size();
  if (token.size() >= 2 && token[0] == '"' && token[token.size() - 1] == '"') {
    ++b;
    --e;
  }
  std::string out;
  out.reserve(e - b);
  for (std::string::size_type i = b; i < e; ++i) {
    if (token[i] == '\\' && i + 1 < e) ++i;
    out += token[i];
  }
  return out;
}

std::unique_ptr<amc_parser_t> create_amc_parser(const amc_parser_t::component_callback_t& on_component,
                                                const amc_parser_t::error_callback_t& on_error) {
  return std::unique_ptr<amc_parser_t>(new parser_impl(on_component, on_error));
}
