#include "net2/detail/log.h"

#include <new>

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

}  // namespace detail
}  // namespace net2
