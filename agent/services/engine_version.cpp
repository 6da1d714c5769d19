/*
 * Finds the version number of the scanning engine by stepping through its PE headers and resource
 * tree, a few bytes at a time. The walk sees the image only through a reader, so one routine
 * serves both a file on disk and a block of memory. Both readers throw when bytes are missing, and
 * the walk relies on that instead of checking bounds itself. The path-based entry point first
 * looks whether the file exists, then opens and walks it, and turns a standard exception from any
 * of these steps into a log line and 0.
 */
#include "agent/services/engine_version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kern/fdio.h"
#include "kern/logger.h"

namespace {

const char truncated_text[] = "Unexpected end of engine file";

// The engine file, read piece by piece at the offsets the walk asks for; it
// is never read whole.
class engine_file_image_t : public engine_image_t {
 public:
  explicit engine_file_image_t(const std::string& path) {
    struct stat st;
    kern_n::file_failure_t why;
    fd_ = kern_n::open_regular_file(path.c_str(), st, &why);
    if (!fd_) {
      if (why.step == kern_n::file_step_t::not_regular)
        throw std::runtime_error("Not a regular file: " + path);
      throw std::runtime_error("Cannot open " + path + ": " + std::strerror(why.err));
    }
  }

  void read(d_uint32_t offset, void* out, std::size_t n) override {
    char* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
      // pread may return fewer bytes than asked, so each pass resumes at done; 0 means the file
      // ended before n bytes were read.
      const ssize_t r = platform::retry_eintr(
          [&] { return ::pread(fd_.get(), p + done, n - done, off_t(offset) + off_t(done)); });
      if (r < 0) throw std::runtime_error(std::string("Cannot read engine file: ") + std::strerror(errno));
      if (r == 0) throw std::runtime_error(truncated_text);
      done += std::size_t(r);
    }
  }

 private:
  platform::unique_fd_t fd_;
};

// Built byte by byte, low byte first, so the host's byte order and alignment don't matter: 34 12
// gives 0x1234.
d_uint32_t u16(engine_image_t& image, d_uint32_t offset) {
  unsigned char b[2];
  image.read(offset, b, 2);
  return d_uint32_t(b[0]) | (d_uint32_t(b[1]) << 8);
}

d_uint32_t u32(engine_image_t& image, d_uint32_t offset) {
  unsigned char b[4];
  image.read(offset, b, 4);
  return d_uint32_t(b[0]) | (d_uint32_t(b[1]) << 8) | (d_uint32_t(b[2]) << 16) |
         (d_uint32_t(b[3]) << 24);
}

const d_uint32_t version_resource_id = 16;
const d_uint32_t subdirectory_flag = 0x80000000u;

}  // namespace

void engine_memory_image_t::read(d_uint32_t offset, void* out, std::size_t n) {
  // The offset is tested first so that the subtraction cannot wrap: with size 100 and offset 98, n
  // = 4 exceeds the 2 bytes left and throws.
  if (offset > size_ || n > size_ - offset) throw std::runtime_error(truncated_text);
  std::memcpy(out, static_cast<const char*>(data_) + offset, n);
}

d_uint32_t engine_version_of(engine_image_t& image) {
  char mz[2];
  image.read(0, mz, 2);
  if (mz[0] != 'M' || mz[1] != 'Z') throw std::runtime_error("MSDOS (MZ) header not found");

  const d_uint32_t pe = u32(image, 60);
  char signature[4];
  image.read(pe, signature, 4);
  if (signature[0] != 'P' || signature[1] != 'E') throw std::runtime_error("PE header not found");

  // The file header's section count, then the 32-bit optional header's count
  // of data directories; the section table follows the directories.
  const d_uint32_t sections = u16(image, pe + 6);
  const d_uint32_t directories = u32(image, pe + 116);
  // Signature and file header take 24 bytes, the fixed optional header 96; with 16 directories of
  // 8 bytes the section table starts at pe + 248.
  d_uint32_t header = pe + 120 + directories * 8;

  for (d_uint32_t s = 0; s < sections; ++s, header += 40) {
    char name[5];
    image.read(header, name, 5);
    if (std::memcmp(name, ".rsrc", 5) != 0) continue;
    const d_uint32_t virtual_address = u32(image, header + 12);
    const d_uint32_t raw = u32(image, header + 20);

    // Root directory: named entries first, then those with an id.
    const d_uint32_t entries = u16(image, raw + 12) + u16(image, raw + 14);
    for (d_uint32_t e = 0; e < entries; ++e) {
      const d_uint32_t entry = raw + 16 + e * 8;
      // A named entry has its high bit set here, so it cannot match the id.
      if (u32(image, entry) != version_resource_id) continue;
      // Type directory -> first name entry -> first language entry -> data.
      const d_uint32_t names = u32(image, entry + 4) - subdirectory_flag;
      // Skips the 16-byte directory header and the first entry's 4-byte id to reach that entry's
      // offset.
      const d_uint32_t languages = u32(image, raw + names + 20) - subdirectory_flag;
      const d_uint32_t data_entry = u32(image, raw + languages + 20);
      // Unlike the directory offsets, this is a virtual address: with the section at 0x5000 and
      // its raw data at 0x3000, 0x5060 lies at file offset 0x3060.
      const d_uint32_t data_address = u32(image, raw + data_entry);
      // The fixed file information starts 40 bytes into the resource; its
      // third word is the most significant half of the file version.
      const d_uint32_t v = u32(image, raw + data_address - virtual_address + 48);
      return (v >> 16) * 100 + (v & 0xffff);
    }
  }
  return 0;
}

bool engine_file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::runtime_error("Cannot check engine file " + path + ": " + std::strerror(errno));
}

d_uint32_t read_engine_version(const std::string& path) {
  try {
    // Checked before opening, so that an absent engine is not logged as an error.
    if (!engine_file_exists(path)) {
      KERN_LOG(LL_DEBUG2, "[Bases mgr] Engine not found, assuming that there are no bases");
      return 0;
    }
    engine_file_image_t image(path);
    return engine_version_of(image);
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Bases mgr] Failed to check engine version: %s", e.what());
    return 0;
  }
}
