/*
 * Judges a file by the owner and write bits of its folder.
 */
#include "platform/file_trust.h"

#include "platform/fd.h"

namespace platform {

bool placed_by_owner_only(const std::string& path, const struct stat& file) {
  const std::string::size_type slash = path.rfind('/');
  // A bare "x.log" gives ".", "/x.log" gives "/" and "/var/x.log" gives "/var".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat d;
  if (retry_eintr([&] { return ::stat(dir.c_str(), &d); }) != 0 || !S_ISDIR(d.st_mode)) return false;
  return d.st_uid == file.st_uid || (d.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform
