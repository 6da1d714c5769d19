// Whether a file found at a name can be trusted as its owner's own: the rule
// every writer applies before it keeps the owner of a file it replaces or
// writes into a file it did not create.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// True when no account but the owner of file (its stat data) could have put
// it at its name in the folder that holds path: that owner owns the folder,
// or the folder is writable by its own owner alone. Elsewhere (a folder
// every account may write into, as /tmp) the file may have been planted by
// its owner, and neither its owner nor its content is to be trusted.
bool placed_by_owner_only(const std::string& path, const struct stat& file);

}  // namespace platform
