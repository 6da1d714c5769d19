/*
 * Wraps dlopen, dlsym and dlclose in an object that holds at most one library. A failed load
 * raises, while a missing symbol is only logged and gives null. Addresses obtained from symbol
 * must not be used after the next init, unload or destruction.
 */
#include "kern/dynlib.h"

#include <dlfcn.h>

#include <cstring>

#include "kern/exceptions.h"
#include "kern/logger.h"

namespace {
}  // namespace

dynamic_library_t::dynamic_library_t() : handle_(nullptr) {}

dynamic_library_t::dynamic_library_t(const char* name) : handle_(nullptr) {
  init(name, nullptr);
}

dynamic_library_t::~dynamic_library_t() { unload(); }

// ("foo", null) gives "libfoo.so"; ("libfoo.so.2", "/opt") gives "/opt/libfoo.so.2", since a dot
// anywhere in name suppresses the suffix.
std::string dynamic_library_t::library_path(const char* name, const char* dir) {
  std::string path;
  if (dir && *dir) {
    path = dir;
    path += "/";
  }
  if (!name) name = "";
  if (std::strncmp(name, "lib", 3) != 0) path += "lib";
  path += name;
  if (!std::strchr(name, '.')) path += ".so";
  return path;
}

void dynamic_library_t::init(const char* name, const char* dir) {
  unload();
  path_ = library_path(name, dir);
  // RTLD_NOW makes unresolved functions fail here rather than at a later call.
  handle_ = dlopen(path_.c_str(), RTLD_NOW);
  if (!handle_) {
    const char* err = dlerror();
    KERN_THROW(library_load_exception_shell_t, "load library \"%s\" failed because of %s",
               path_.c_str(), err ? err : "unknown");
  }
  typedef const char* (*signature_fn_t)();
  signature_fn_t sig = symbol<signature_fn_t>("signature");
  if (sig && root_log_enabled(LL_TRACE1)) {
    const char* text = sig();
    KERN_LOG(LL_TRACE1, "%s", text ? text : "");
  }
}

void* dynamic_library_t::symbol(const char* name) {
  if (!handle_) return nullptr;
  // Drops any older error: null can be a valid symbol value, so only a fresh dlerror() tells
  // failure.
  dlerror();
  void* addr = dlsym(handle_, name);
  const char* err = dlerror();
  if (!err) return addr;
  KERN_LOG(LL_TRACE1, "Unable to load symbol `%s' from library `%s' because of %s", name,
           path_.c_str(), err);
  return nullptr;
}

void dynamic_library_t::unload() {
  if (handle_ && dlclose(handle_) != 0 && root_log_enabled(LL_TRACE1)) {
    const char* err = dlerror();
    KERN_LOG(LL_TRACE1, "Error while unloading library `%s': %s", path_.c_str(), err ? err : "unknown");
  }
  handle_ = nullptr;
  // Cleared last, as the message above still needs it.
  kern_n::clear_string(path_);
}
