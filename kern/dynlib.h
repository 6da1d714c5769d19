// Shared libraries loaded by name at run time (optional libraries that the
// program does not link, such as the TLS libraries).
#pragma once

#include <string>

#include "kern/thread.h"

class dynamic_library_t : public if_obj_t {
 public:
  dynamic_library_t();
  // Loads the library at once; raises library_load_exception_shell_t.
  explicit dynamic_library_t(const char* name);
  virtual ~dynamic_library_t();

  // Unloads what is loaded, then loads "[dir/]lib<name>[.so]".
  void init(const char* name, const char* dir);
  // Address of an exported symbol, or null.
  void* symbol(const char* name);
  template <class F>
  F symbol(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }
  // Unloads the library (if any) and forgets handle and path; never throws.
  virtual void unload();
  void reset() override { unload(); }

  bool is_loaded() const { return handle_ != nullptr; }
  const std::string& get_path() const { return path_; }

  // Path that init(name, dir) would load.
  static std::string library_path(const char* name, const char* dir);

 private:
  dynamic_library_t(const dynamic_library_t&) = delete;
  dynamic_library_t& operator=(const dynamic_library_t&) = delete;

  void* handle_;
  std::string path_;
};
