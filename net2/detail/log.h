// Small logging and error-text helpers shared by the server link's layers.
#pragma once

#include <string>

#include "kern/logger.h"

namespace net2 {
namespace detail {

// Text of the exception being handled, by the base catch convention: the
// base wrappers and std::exception give their own text, a failed
// allocation "no enough memory", anything else "general error" (or is
// rethrown when catch-all blocks must not swallow unknown exceptions).
// Call only from inside a catch block.
std::string current_exception_text();

// Logs the exception being handled at ERROR, fmt formatted with its text
// (one %s), and lets nothing out: for destructors and teardown, where a
// receiver's failure must not stop the rest. Call only from inside a catch
// block.
void log_swallowed_failure(const char* fmt);

}  // namespace detail
}  // namespace net2
