// File objects: one path split into its parts, cached stat data and the
// file operations of the base library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "kern/amtypes.h"
#include "kern/fileops.h"
#include "kern/lstr.h"

// Sink of whole-file reads that appends to a caller-owned string.
class str_memreader_t : public if_memreader_t {
 public:
  explicit str_memreader_t(std::string& out) : out_(out) {}
  char* extend(size_t n) const override;

 private:
  std::string& out_;
};

class file_t {
 public:
  explicit file_t(const char* path);
  explicit file_t(const std::string& path);
  explicit file_t(lstr_t path);
  // Joins dir and name ("dir/name", or either alone when the other is empty).
  file_t(const std::string& name, const std::string& dir);

  // Stat queries; failures give 0 or false.
  void fill() const;
  bool exists() const;
  size_t size() const;
  bool is_dir() const;
  bool is_file() const;
  time_t ctime() const;
  time_t mtime() const;
  time_t atime() const;
  bool is_link() const;

  // "user:group" of the file's owner, cached; "Unknown" when it cannot be
  // stat'ed.
  const std::string& owner() const;
  std::string real_owner() const;
  // Hex MD5 of the content, cached.
  const std::string& md5() const;
  // Absolute path (the path itself when it does not resolve), cached.
  const std::string& get_abspath() const;

  // Target text of a link (re-read every call), or fullpath for a non-link.
  const std::string& read_link() const;
  // The object reached by following links (at most 15 steps).
  file_t resolve_link() const;

  // Appends size bytes from offset (size_t(-1): the whole file) to out.
  void read(std::string& out, size_t offset, size_t size) const;
  bool create(const std::string& content) const;
  bool link(const std::string& to) const;
  bool remove() const;
  bool move(const char* to) const;
  static void rename(mbuf_t& from, mbuf_t& to);

  // 0 when every directory above the file exists or was made, -1 otherwise.
  static int create_path_to_file(lstr_t path, int mode);
  static std::string get_absolute_path(const std::string& path);
  static std::string get_absolute_dir(const char* path);
  static void retrieve_file_name(std::string& path);

  std::string name;
  std::string dir;
  std::string fullpath;
  std::string ext;
  size_t ext_pos;

 private:
  void split_full_path();
  void fill_ext();

  mutable struct stat stat_data;
  mutable bool stat_invalid;
  mutable std::string md5_text;
  mutable std::string owner_text;
  mutable std::string abspath;
  mutable std::string link_target;
};
