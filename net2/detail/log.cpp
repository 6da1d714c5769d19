#include "net2/detail/log.h"

#include <new>

#include "kern/error_report.h"
#include "kern/exceptions.h"

namespace net2 {
namespace detail {

std::string current_exception_text() {
  try {
    throw;
  } catch (const d_exception_t_shell_t& e) {
    return e.what();
  } catch (const std::bad_alloc&) {
    return no_memory_error;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    if (_d_exception_t::no_catch_all) throw;
    return general_error;
  }
}

void log_swallowed_failure(const char* fmt) {
  std::string text;
  try {
    text = current_exception_text();
  } catch (...) {
    // Unknown exceptions pass on only when catch-all blocks must not
    // swallow them; the callers cannot let them out.
    text = general_error;
  }
  pretty_print_exception(LL_ERROR, fmt, text.c_str(), nullptr);
}

}  // namespace detail
}  // namespace net2
