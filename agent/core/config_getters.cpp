/*
 * Converts the text values of a configuration into strings, lists, numbers, flags and URL parts. A
 * reading with a default runs lookup and conversion inside one try block, so an exception from
 * either becomes the text of a warning and the default is used. The strict readings let the
 * exception reach the caller. Settings that allow one value go through a shared helper that
 * refuses lists.
 */
#include "agent/core/config_getters.h"
#include "platform/ascii.h"

#include <strings.h>

#include <algorithm>

namespace {

// front() is valid because get throws on an empty list. The result refers into the configuration,
// so it must not outlive the entry.
const std::string& single_value(const config_t& config, const std::string& name) {
  const config_t::param_t& p = config.get(name);
  if (p.values.size() > 1) config.throw_error("Multiple values are not allowed", name);
  return p.values.front();
}

}  // namespace

void get_with_default(const config_t& config, const std::string& name, std::string& out,
                      const std::string& default_value) {
  try {
    out = single_value(config, name);
  } catch (const std::exception& e) {
    config.warn_default(default_value, e.what());
    out = default_value;
  }
}

d_uint32_t get_bounded_uint(const config_t& config, const std::string& name, d_uint32_t default_value,
                            d_uint32_t minimum, d_uint32_t maximum, absent_key_t when_absent) {
  // Quiet covers only a missing key; a value that is present but bad still warns below. The
  // default is returned as given, without a check against the bounds.
  if (when_absent == absent_key_t::quiet && !config.has(name)) return default_value;
  try {
    const std::string& text = single_value(config, name);
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
      config.throw_error("Value \"" + shown_value(text) + "\" has a sign, an unsigned number is expected", name);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      config.throw_error("Value \"" + shown_value(text) + "\" is not a number, an unsigned number is expected", name);
    // Digits only: leading zeros go, and anything longer than ten digits is
    // past 32 bits, so no conversion can wrap.
    const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    // "007" has become "7" and "000" has become "0" by now. Ten digits fit the 64-bit type, so
    // "4294967296" is compared at its real size, and longer text becomes the largest value and
    // fails the maximum.
    const unsigned long long v = digits.size() > 10 ? ~0ull : std::stoull(digits);
    if (v < minimum || v > maximum)
      config.throw_error("Value \"" + shown_value(digits) + "\" out of range", name);
    return static_cast<d_uint32_t>(v);
  } catch (const std::exception& e) {
    config.warn_default(std::to_string(default_value), e.what());
    return default_value;
  }
}

void get_with_default(const config_t& config, const std::string& name, bool& out,
                      bool default_value) {
  try {
    out = config.to_bool(single_value(config, name), name);
  } catch (const std::exception& e) {
    config.warn_default(default_value ? "1" : "0", e.what());
    out = default_value;
  }
}

void get_with_default(const config_t& config, const std::string& name,
                      std::list<std::string>& out, const std::string& default_value) {
  try {
    out = config.get(name).values;
  } catch (const std::exception& e) {
    config.warn_default(default_value, e.what());
    // The default becomes one element even if it contains commas, so the list is not empty on
    // either path.
    out.assign(1, default_value);
  }
}

std::string config_t::get_single(const config_t& config, const std::string& name) {
  return single_value(config, name);
}

// Stricter than to_bool: "1", "true" and "y" are refused here.
boost::tribool config_t::to_tribool(const config_t& config, const std::string& value,
                                    const std::string& name) {
  if (platform::ascii_iequals(value, "yes")) return true;
  if (platform::ascii_iequals(value, "no")) return false;
  if (platform::ascii_iequals(value, "possible")) return boost::indeterminate;
  config.throw_error("Cannot construct tribool value from\"" + shown_value(value) + "\"", name);
}

boost::tribool config_t::get_tribool(const config_t& config, const std::string& name,
                                     boost::tribool default_value) {
  try {
    return to_tribool(config, single_value(config, name), name);
  } catch (const std::exception& e) {
    // Both tests are false for an indeterminate default, since its negation is indeterminate too;
    // that leaves "possible".
    const char* text = default_value ? "1" : !default_value ? "0" : "possible";
    config.warn_default(text, e.what());
    return default_value;
  }
}

// Only the lookup falls back to the default. A URL that cannot be split throws, even when it came
// from default_text, and leaves host and path empty. An empty URL is accepted and gives two empty
// parts.
void config_t::get_url(const config_t& config, const std::string& name,
                       const std::string& default_text, std::string& host, std::string& path) {
  std::string url;
  try {
    url = get_single(config, name);
  } catch (const std::exception& e) {
    config.warn_default(default_text, e.what());
    url = default_text;
  }
  host.clear();
  path.clear();
  if (url.empty()) return;
  std::string scheme, rest = url;
  std::string::size_type sep = url.find("://");
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  // "srv:80/a" gives host "srv:80" and path "/a"; with no slash the whole rest is the host and the
  // path stays empty.
  std::string::size_type slash = rest.find('/');
  std::string h = rest.substr(0, slash);
  std::string p = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (h.empty() || !(scheme.empty() || platform::ascii_iequals(scheme, "HTTP")))
    throw std::runtime_error("cannot parse url \"" + shown_value(shown_url(url), 1024) + "\" at parameter \"" + name +
                             "\"");
  host = h;
  path = p;
}
