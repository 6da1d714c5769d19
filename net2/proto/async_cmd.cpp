#include "net2/proto/async_cmd.h"

#include <new>
#include <stdexcept>
#include <string>

#include "kern/error_report.h"
#include "net2/detail/log.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {

// The sender keeps or drops its stored report on this one call, so it runs
// exactly once and nothing it throws may leave the destructor.
reported_async_cmd::~reported_async_cmd() {
  if (on_complete.empty()) return;
  try {
    on_complete(done);
  } catch (...) {
    try {
      std::string reason;
      try {
        reason = detail::current_exception_text();
      } catch (const std::bad_alloc&) {
        reason = "no enough memory";
      } catch (...) {
        reason = "general error";
      }
      const std::string fmt = std::string("[Client] ") + log_name_ + " completion callback failed because of %s";
      pretty_print_exception(LL_ERROR, fmt.c_str(), reason.c_str(), nullptr);
    } catch (...) {
    }
  }
}

}  // namespace a2s

request_queue simple_async_cmd::build() const {
  // A refusal names the notice, as it does for every other command: the
  // client's log of a dropped command shows which one it was.
  try {
    cmd_builder b(word.c_str(), false);
    b.reserve(1 + cmd_builder::param_size(param, quote_mode::raw) + 2);
    b.append(' ');
    b.append(param, quote_mode::raw);
    return b.finish();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(word + ": " + e.what());
  }
}

}  // namespace proto
}  // namespace net2
