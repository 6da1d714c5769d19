// A locale of the system's definitions built for a test (localedef into a
// temporary folder named by LOCPATH), so that a test can run the agent's
// code under a locale the machine does not carry, as the agent's own
// setlocale(LC_ALL, "") at start would under that environment.
#pragma once

#include <string>

namespace vx_test {

class test_locale_t {
 public:
  // name: "<language>_<territory>.<charmap>", such as "tr_TR.UTF-8" or
  // "tr_TR.ISO-8859-9". Builds it at its first use in the process and makes
  // it the locale of the process (every category).
  explicit test_locale_t(const std::string& name);
  // Back to the locale and the LOCPATH the process had.
  ~test_locale_t();
  test_locale_t(const test_locale_t&) = delete;
  test_locale_t& operator=(const test_locale_t&) = delete;

  // False when the locale could not be built or set; why() then says why.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  bool ok_ = false;
  std::string why_;
  bool had_locpath_ = false;
  std::string old_locpath_;
  std::string old_locale_;
};

}  // namespace vx_test
