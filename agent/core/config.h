// One parsed configuration: "Section/Name" keys, compared without regard to
// case, each with its list of values and where they came from.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/logic/tribool.hpp>

#include "agent/core/ref_counted.h"
#include "kern/amtypes.h"

#include "kern/textutil.h"

// A bad line of an ini file.
class parse_error : public std::runtime_error {
 public:
  parse_error(unsigned line, const std::string& message);
  // The same error named with the file it was found in: "in <path>: ...".
  parse_error(const std::string& path, const parse_error& error);
  unsigned line() const { return line_; }

 private:
  unsigned line_;
};

class config_t : public ref_counted_t {
 public:
  struct param_t {
    std::string source;            // file path, or the source of an override
    std::list<std::string> values;
  };
  typedef std::map<ci_string, param_t> params_t;
  typedef std::function<void(const std::string&)> warning_handler_t;

  class param_not_found : public std::runtime_error {
   public:
    explicit param_not_found(const std::string& name)
        : std::runtime_error("Parameter not found: " + name) {}
    // The same, followed by where it was looked for.
    param_not_found(const std::string& name, const std::string& where)
        : std::runtime_error("Parameter not found: " + name + " " + where) {}
  };

  config_t() {}

  // Adds the parameters of an ini file; throws parse_error, its text naming
  // the file, on the first bad line (the lines before it stay added).
  void parse_file(const std::string& path);
  // Same on text already read; source is what the records name.
  void parse_text(const std::string& text, const std::string& source);

  // Replaces the values (the text split at commas) and the source.
  void set(const std::string& name, const std::string& source, const std::string& value);

  const param_t& get(const std::string& name) const;
  bool has(const std::string& name) const;

  std::string error_text(const std::string& message, const std::string& name) const;
  [[noreturn]] void throw_error(const std::string& message, const std::string& name) const;
  bool to_bool(const std::string& value, const std::string& name) const;

  void warn(const std::string& text) const;
  void warn_default(const std::string& default_text, const std::string& message) const;
  void set_warning_handler(const warning_handler_t& handler) { warning_handler_ = handler; }

  void clear() { params_.clear(); }
  const params_t& params() const { return params_; }
  // Exchanges the parameters only; each object keeps its warning handler.
  void swap_params(config_t& other) { params_.swap(other.params_); }

  // Strict readings and the three-state and URL getters.
  static std::string get_single(const config_t& config, const std::string& name);
  static boost::tribool to_tribool(const config_t& config, const std::string& value,
                                   const std::string& name);
  static boost::tribool get_tribool(const config_t& config, const std::string& name,
                                    boost::tribool default_value);
  // host: the part before the path, port included; path: from the first "/".
  static void get_url(const config_t& config, const std::string& name,
                      const std::string& default_text, std::string& host, std::string& path);

 private:
  params_t params_;
  warning_handler_t warning_handler_;
};
