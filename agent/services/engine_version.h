// The scanning engine's version, read from the version resource of the
// engine's 32-bit PE image (major x 100 + minor: 7.0 gives 700).
#pragma once

#include <cstddef>
#include <string>

#include "kern/amtypes.h"

// Random access to the bytes of an engine image. read() fills all n bytes
// from offset or throws: a short read is an error, never a partial result.
class engine_image_t {
 public:
  virtual ~engine_image_t() {}
  virtual void read(d_uint32_t offset, void* out, std::size_t n) = 0;
};

// An image held in memory.
class engine_memory_image_t : public engine_image_t {
 public:
  engine_memory_image_t(const void* data, std::size_t size) : data_(data), size_(size) {}
  void read(d_uint32_t offset, void* out, std::size_t n) override;

 private:
  const void* data_;
  std::size_t size_;
};

// Walks the image's PE headers and its ".rsrc" sections to the most
// significant file version word of the version resource. 0 when no
// resource section has a version resource; a file that is no PE image, or
// is cut short, throws std::runtime_error ("MSDOS (MZ) header not found",
// "PE header not found", ...). Offsets wrap in 32 bits, as the loader's do,
// so a hostile image can only point at bytes that are not there.
d_uint32_t engine_version_of(engine_image_t& image);

// Whether a file stands at path: false when it, or a directory on its way,
// is absent; any other failure to look (a directory that may not be
// searched) throws std::runtime_error.
bool engine_file_exists(const std::string& path);

// The version of the engine file at path, or 0: an absent file is logged at
// DEBUG2, a file that cannot be read or walked at ERROR. Never throws.
d_uint32_t read_engine_version(const std::string& path);
