// The updater's registry: for each product it manages, the installed
// revision, the outcome of the last run and the files of the installed
// revision; its stored form in the cache; its check against the disk; and
// the test every update file name passes before the updater writes a file of
// that name or hands it to the update script.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "net2/proto/a2s_commands.h"

class cache_t;

namespace upd {

extern const char bases_product_id[];  // "10-vxlbases"
extern const char unix_product_id[];   // "20-vxlunix"
extern const char registry_entry[];    // "registry"

// One update file: name without directories, size in bytes, MD5 as hex.
struct file_state_t {
  std::string name;
  std::uint64_t size = 0;
  std::string digest;
};

inline bool operator==(const file_state_t& a, const file_state_t& b) {
  return a.name == b.name && a.size == b.size && a.digest == b.digest;
}

typedef net2::proto::a2s::product_state_t product_state_t;

// One product's record.
struct product_descr_t {
  product_state_t product;
  std::vector<file_state_t> files;
};

typedef std::shared_ptr<product_descr_t> product_ptr;

// The text after the last '/', or "." when the name ends with '/'.
std::string last_component(const std::string& name);

// Why a name may not become a file of the download directory, or "" when it
// may: its last component is empty, "." or "..", some component is "." or
// "..", it holds a control byte, it is one of the run's own files
// ("update.lst", "timestamp") or ends in ".tmp" in any case.
std::string bad_file_name(const std::string& name);
// Exactly 32 hex digits, either case.
bool valid_digest(const std::string& digest);
// The %-quoted name of the first file of an announced list that has a bad
// name, repeats an earlier name or has a bad digest; "" when there is none.
std::string bad_file_list(const std::vector<file_state_t>& files);

// The stored text of a list of records, and the records of a stored text
// (throws on a damaged one). Names stored with the old file record, which
// kept whole paths, come back reduced to their last component.
std::string registry_text(const std::vector<product_descr_t>& records);
std::vector<product_descr_t> registry_from_text(const std::string& text);

// Names matching any mask are neither listed for the update script nor
// recorded: whole-name, case-insensitive matches.
class skip_masks_t {
 public:
  // A shell wildcard.
  void add(const std::string& wildcard);
  void clear() { masks_.clear(); }
  bool skipped(const std::string& name) const;

 private:
  std::vector<boost::regex> masks_;
};

// Where the files of the two products live on disk.
struct product_paths_t {
  bool has_bases = false;
  bool has_blacklist = false;
  bool has_spamfilter = false;
  std::vector<std::string> base_masks;
  std::string engine_path;
  std::string blacklist_path;
  std::string spamfilter_path;
};

// The two records; an empty pointer is a product not managed or not yet
// recorded.
class registry_t {
 public:
  product_ptr bases;
  product_ptr unix_product;

  // Replaces the records with the cache entry's; a missing or damaged entry
  // is logged and leaves the records not read yet as they were. True when
  // the entry was read whole or is absent: only then may the records in
  // memory replace it.
  bool load(cache_t& cache);
  // Logged, never thrown; stores nothing in check-only mode.
  void save(cache_t& cache, bool check_only) const;
  // Saves and reads the entry back: throws, with the cause, when the cache
  // does not hold the records afterwards (a write that failed, or an entry
  // the cache would not create).
  void save_checked(cache_t& cache) const;
  // Drops the records of products the paths do not manage.
  void drop_unmanaged(const product_paths_t& paths);
  // Compares the records with the disk, recreating those that differ at
  // revision 1, then saves.
  void gather_file_lists(const product_paths_t& paths, cache_t& cache, bool check_only);
  // The records' states, bases first.
  std::vector<product_state_t> states() const;
  // 1: records not in 'S'; 2: all; 3: the bases record; else none. Saves
  // unless check_only.
  void reset(int mode, cache_t& cache, bool check_only);
  // The stored form of the records, bases first.
  std::vector<product_descr_t> records() const;
};

// The file records of the paths that exist, in path order.
void collect_file_states(const std::set<std::string>& paths, std::vector<file_state_t>& out);
// Recreates the record at revision 1 from the actual files when it is empty
// or, while its last run succeeded, differs from them.
void verify_files(product_ptr& record, const std::vector<file_state_t>& actual, const std::string& id);

}  // namespace upd
