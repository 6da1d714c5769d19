/*
 * Asks uname() anew on each call and gives "unknown" when the query fails.
 */
#include "platform/host.h"

#include <sys/utsname.h>

namespace platform {

std::string system_name() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return u.sysname;
}

std::string system_release() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return u.release;
}

}  // namespace platform
