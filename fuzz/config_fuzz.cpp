// The ini configuration: any text either parses or stops at a bad line with
// parse_error; every parameter then read through the typed getters answers
// or refuses with an error, never anything else.
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::intrusive_ptr<config_t> config(new config_t);
  config->set_warning_handler([](const std::string&) {});
  try {
    config->parse_text(text, "fuzz");
  } catch (const parse_error&) {
  }
  for (const auto& entry : config->params()) {
    const std::string name(entry.first.data(), entry.first.size());
    VX_FUZZ_CHECK(config->has(name));
    try {
      const std::string single = config_t::get_single(*config, name);
      (void)config->to_bool(single, name);
    } catch (const std::runtime_error&) {
    }
    // A bounded number is its default or within its bounds, whatever the
    // text: nothing wraps past them.
    const d_uint32_t number = get_bounded_uint(*config, name, 7, 5, 1000, absent_key_t::warn);
    VX_FUZZ_CHECK(number == 7 || (number >= 5 && number <= 1000));
    try {
      (void)config_t::get_tribool(*config, name, boost::indeterminate);
    } catch (const std::runtime_error&) {
    }
    try {
      std::string host, path;
      config_t::get_url(*config, name, "http://localhost/", host, path);
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
