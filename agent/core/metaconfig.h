// Reader of the suite's metaconfig files (".amc"): application blocks with
// their id, configuration files and components. The parser keeps no table of
// its own; every complete component definition goes to the component
// callback as soon as it is read, and syntax errors are described to the
// error callback before parse throws.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kern/amtypes.h"

class amc_parser_t {
 public:
  // (application name, application id, configuration files, component name,
  //  sections)
  typedef std::function<void(const std::string&, d_uint32_t, const std::vector<std::string>&,
                             const std::string&, const std::vector<std::string>&)>
      component_callback_t;
  typedef std::function<void(const std::string&)> error_callback_t;

  // One file's whole text. Throws std::runtime_error "Not the whole file was
  // parsed" or "Parse failed due to syntax errors"; an exception of the
  // component callback passes through unchanged.
  virtual void parse(const std::string& text) = 0;
  // Clears names and lists after a reading pass (the id stays).
  virtual void reset() = 0;
  // Line (from 1) of the last parse's text that reading stands at: in the
  // component callback the line of the component's name, in the error
  // callback and after parse threw the line where reading stopped (an
  // unreadable character, or the last token read).
  virtual unsigned line() const = 0;
  virtual ~amc_parser_t() {}
};

// The error callback may be empty.
std::unique_ptr<amc_parser_t> create_amc_parser(const amc_parser_t::component_callback_t& on_component,
                                                const amc_parser_t::error_callback_t& on_error);

// Value of a string token: outer double quotes dropped, then every backslash
// replaced by the character after it (a final lone backslash stays).
std::string unquote_token(const std::string& token);
