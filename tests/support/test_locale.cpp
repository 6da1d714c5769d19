/*
 * Builds a locale with localedef in a temporary folder and makes it the process's locale while an
 * object lives. The constructor saves the current locale and LOCPATH before changing either, and
 * the destructor puts both back. Locale and environment belong to the whole process, so
 * overlapping objects must end in reverse order.
 */
#include "tests/support/test_locale.h"

#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.h"

namespace vx_test {

namespace {

// The folder of the locales built in this process; removed at exit.
temp_dir_t& locale_dir() {
  static temp_dir_t dir("vexil_locales_");
  return dir;
}

// Builds the locale once per process: "" when it is there, else why not.
std::string build_locale(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::string> built;
  std::lock_guard<std::mutex> guard(lock);
  auto found = built.find(name);
  if (found != built.end()) return found->second;
  std::string why;
  const std::string::size_type dot = name.find('.');
  // The name goes into a single-quoted shell command, where a quote would end the quoting.
  // "tr_TR.UTF-8" splits at the first dot into -i 'tr_TR' and -f 'UTF-8'.
  if (dot == std::string::npos || name.find_first_of("'\"\\ $`") != std::string::npos) {
    why = "not a locale name of the form language_territory.charmap: " + name;
  } else {
    const std::string target = locale_dir().file(name);
    // -c: a definition with warnings is still written.
    const std::string command = "localedef -c -i '" + name.substr(0, dot) + "' -f '" + name.substr(dot + 1) + "' '" +
                                target + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // The written file decides, since localedef can exit nonzero after mere warnings.
    if (!boost::filesystem::exists(target + "/LC_CTYPE"))
      why = "localedef could not build " + name + " (exit status " + std::to_string(status) +
            "; the Debian package `locales` holds the definitions)";
  }
  // Failures are kept too, so a later request gets the same reason without another run.
  built[name] = why;
  return why;
}

}  // namespace

test_locale_t::test_locale_t(const std::string& name) {
  const char* current = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the returned string.
  old_locale_ = current ? current : "C";
  if (const char* old = std::getenv("LOCPATH")) {
    had_locpath_ = true;
    old_locpath_ = old;
  }
  why_ = build_locale(name);
  if (!why_.empty()) return;
  ::setenv("LOCPATH", locale_dir().path().c_str(), 1);
  if (!std::setlocale(LC_ALL, name.c_str())) {
    why_ = "setlocale(LC_ALL, \"" + name + "\") failed with the locale built in " + locale_dir().path();
    return;
  }
  ok_ = true;
}

test_locale_t::~test_locale_t() {
  std::setlocale(LC_ALL, old_locale_.c_str());
  if (had_locpath_)
    ::setenv("LOCPATH", old_locpath_.c_str(), 1);
  else
    ::unsetenv("LOCPATH");
}

}  // namespace vx_test
