// Process-wide start-up of the base library and the start-up report.
//
// base_startup() is called first thing by every program's main (and by test
// fixtures that need the start-up state); it does its work once, in one
// fixed order, and registers base_shutdown() to run at process exit. The
// root logger it installs is deleted at exit, so whoever replaces it must
// install a heap-allocated logger.
#pragma once

#include <cstddef>
#include <string>

#include "kern/amtypes.h"

// Description of the platform we run on (one instance: platform_t::base).
struct platform_t {
  d_uint32_t code;
  char description[256];
  char short_name[128];
  char system_name[64];
  char machine[32];

  static platform_t base;

  // Fills a record from uname().
  static void fill(platform_t& record);
  // Fills a record from given uname fields (null ones count as failure of
  // uname: only the defaults are set).
  static void fill_from(platform_t& record, const char* sysname, const char* release,
                        const char* version, const char* machine);
};

// Prefix shown before the computer name in the start-up report (empty).
extern const char* virtual_vm;

namespace kern_n {

// Runs the start-up once; later calls return at once.
void base_startup();
// Tears the start-up state down (registered with atexit by base_startup).
void base_shutdown();

// A stack size from an environment variable: the decimal value when it is
// greater than 16384 and nothing follows the digits, else the default.
std::size_t stack_size_from_env(const char* var, std::size_t def);
// Writer preference of rwlock_t: set when the variable is present at all.
bool rwlock_write_prefered_from_env();
// argv joined by blanks; arguments with bytes outside '!'..'~' are quoted.
std::string command_line_text(int argc, char** argv);

}  // namespace kern_n

// The version text of the base library.
const char* kern_banner();
// Start-up report at NOTICE: computer, account, stacks, system, command line.
void log_startup_info(const platform_t& platform, int argc, char** argv);
// Uptime, load and memory at NOTICE.
void log_system_info();
// Appends the text name of a platform code.
void platform_name(std::string& out, unsigned code);
