// Logging through the root logger, formatted only when the level is on.
#pragma once

#include "kern/logger.h"

#define SCHED_LOG(level, method, ...)                            \
  do {                                                           \
    if (root_log_enabled(level)) \
      if_logger_t::Log->method(__VA_ARGS__);                     \
  } while (0)
