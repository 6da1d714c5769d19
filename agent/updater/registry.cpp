/*
 * Keeps one record per product with its revision, state and files, stores the records as a single
 * text entry in the cache and checks them against the disk. The entry is read by load;
 * gather_file_lists hashes the files on disk and lets verify_files decide whether each record
 * still holds, and reset puts chosen records back by request. Both fall back to revision 1, which
 * lets a later announcement count as newer, so that the product is fetched again. The name and
 * digest checks use no record: they judge the file lists of announcements.
 */
#include "agent/updater/registry.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "agent/core/cache.h"
#include "agent/core/utils.h"
#include "kern/logger.h"
#include "kern/quoting.h"

// Stored by value, never through pointers: no object is tracked. The file
// record's version 1 keeps names only; version 0 kept whole paths.
BOOST_CLASS_VERSION(upd::file_state_t, 1)
BOOST_CLASS_TRACKING(upd::file_state_t, boost::serialization::track_never)
BOOST_CLASS_TRACKING(upd::product_descr_t, boost::serialization::track_never)
BOOST_CLASS_TRACKING(net2::proto::a2s::product_state_t, boost::serialization::track_never)

namespace boost {
namespace serialization {

// One template both writes and reads, so the order of these lines is the stored format: swapping
// two of them would make entries already in the cache read wrongly or not at all.
template <class Archive>
void serialize(Archive& ar, net2::proto::a2s::product_state_t& s, const unsigned int) {
  ar& s.name;
  ar& s.revision;
  ar& s.state;
  ar& s.attempted_revision;
}

// The version passed in is the one the record was written with. A version 0 name such as
// "/var/db/x/a.vdb" becomes "a.vdb" on loading, so that it can match the bare names
// collect_file_states makes.
template <class Archive>
void serialize(Archive& ar, upd::file_state_t& f, const unsigned int version) {
  ar& f.name;
  ar& f.size;
  ar& f.digest;
  if (Archive::is_loading::value && version == 0) f.name = upd::last_component(f.name);
}

template <class Archive>
void serialize(Archive& ar, upd::product_descr_t& d, const unsigned int) {
  ar& d.product;
  ar& d.files;
}

}  // namespace serialization
}  // namespace boost

namespace upd {

const char bases_product_id[] = "10-vxlbases";
const char unix_product_id[] = "20-vxlunix";
const char registry_entry[] = "registry";

// Giving "." for "dir/" lets bad_file_name refuse it as no file name; a name without a slash comes
// back unchanged.
std::string last_component(const std::string& name) {
  if (!name.empty() && name.back() == '/') return ".";
  const std::string::size_type slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {

bool ends_with_tmp(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return tail == ".tmp";
}

std::string quoted(const std::string& text) {
  std::string out;
  quote_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return out;
}

}  // namespace

// The first check to fail gives the reason. Taking the bytes as unsigned keeps those from 0x80 up,
// such as UTF-8 letters, from passing for control characters.
std::string bad_file_name(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "control character in name";
  const std::string last = last_component(name);
  if (last.empty() || last == "." || last == "..") return "no file name";
  // Whatever the server means by directories, a name that steps up or
  // stays in place is never one of its files.
  std::string::size_type begin = 0;
  // Splits at each slash: "a/../b" yields "a", then "..", and is refused there although its last
  // component "b" would pass.
  for (;;) {
    const std::string::size_type slash = name.find('/', begin);
    const std::string part = name.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    if (part == "." || part == "..") return "relative path component";
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  // A run writes its own update.lst and timestamp into the download directory and its clean-up
  // deletes what ends in .tmp there, so a fetched file of such a name would be overwritten or
  // lost.
  if (last == "update.lst" || last == "timestamp") return "reserved name";
  if (ends_with_tmp(last)) return "reserved suffix";
  return "";
}

bool valid_digest(const std::string& digest) {
  if (digest.size() != 32) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Repeats are judged by last component, because a file is written under that alone: "a/x.vdb" and
// "b/x.vdb" would land on one path.
std::string bad_file_list(const std::vector<file_state_t>& files) {
  std::set<std::string> seen;
  for (const file_state_t& f : files) {
    const std::string why = bad_file_name(f.name);
    if (!why.empty() || !seen.insert(last_component(f.name)).second || !valid_digest(f.digest))
      return quoted(f.name);
  }
  return "";
}

std::string registry_text(const std::vector<product_descr_t>& records) {
  std::ostringstream out;
  {
    // The inner block destroys the archive before the text is taken, since a Boost archive may
    // still write to its stream until then.
    boost::archive::text_oarchive ar(out);
    ar << records;
  }
  return out.str();
}

std::vector<product_descr_t> registry_from_text(const std::string& text) {
  std::istringstream in(text);
  boost::archive::text_iarchive ar(in);
  std::vector<product_descr_t> records;
  ar >> records;
  return records;
}

void skip_masks_t::add(const std::string& wildcard) {
  masks_.emplace_back(wildcard_to_regex(wildcard), boost::regex::perl | boost::regex::icase);
}

bool skip_masks_t::skipped(const std::string& name) const {
  for (const boost::regex& re : masks_)
    if (regex_full_match(name, re)) return true;
  return false;
}

bool registry_t::load(cache_t& cache) {
  std::string text;
  try {
    cache.load(registry_entry, text);
  } catch (const std::exception& e) {
    // The 14 characters compared below are the length of "No such file: "; if the cache worded
    // this error otherwise, a first start without an entry would count as an unreadable registry.
    KERN_LOG(LL_INFO, "[Updater] Failed to read registry: %s", e.what());
    // The cache says so when the entry does not exist at all.
    return std::strncmp(e.what(), "No such file: ", 14) == 0;
  }
  // The whole text is parsed before the first record is assigned, so a damaged text changes
  // nothing; an unknown product throws midway, after the records before it were taken over.
  try {
    for (const product_descr_t& record : registry_from_text(text)) {
      if (record.product.name == bases_product_id)
        bases = std::make_shared<product_descr_t>(record);
      else if (record.product.name == unix_product_id)
        unix_product = std::make_shared<product_descr_t>(record);
      else
        throw std::runtime_error("Unknown product in registry: " + record.product.name);
    }
  } catch (const std::exception& e) {
    KERN_LOG(LL_INFO, "[Updater] Failed to read registry: %s", e.what());
    return false;
  }
  return true;
}

std::vector<product_descr_t> registry_t::records() const {
  std::vector<product_descr_t> out;
  if (bases) out.push_back(*bases);
  if (unix_product) out.push_back(*unix_product);
  return out;
}

void registry_t::save(cache_t& cache, bool check_only) const {
  if (check_only) return;
  try {
    const std::vector<product_descr_t> all = records();
    std::string summary;
    for (const product_descr_t& r : all)
      summary += "name: " + r.product.name + ", revision: " + std::to_string(r.product.revision) + ", state: " +
                 std::string(1, r.product.state) + "; ";
    KERN_LOG(LL_DEBUG2, "[Updater] Registry: %s", summary.c_str());
    cache.store(registry_entry, registry_text(all));
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to save registry: %s", e.what());
  }
}

void registry_t::save_checked(cache_t& cache) const {
  const std::string text = registry_text(records());
  std::string stored;
  try {
    cache.store(registry_entry, text);
    cache.load(registry_entry, stored);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("registry not saved: ") + e.what());
  }
  if (stored != text) throw std::runtime_error("registry not saved: the cache did not keep it");
}

// The blacklist and the spam filter share one record, which goes only when neither is managed.
void registry_t::drop_unmanaged(const product_paths_t& paths) {
  if (!paths.has_blacklist && !paths.has_spamfilter) unix_product.reset();
  if (!paths.has_bases) bases.reset();
}

std::vector<product_state_t> registry_t::states() const {
  std::vector<product_state_t> out;
  if (bases) out.push_back(bases->product);
  if (unix_product) out.push_back(unix_product->product);
  return out;
}

// With the bases at revision 40 in state 'F' and the other product at 12 in 'S', mode 1 takes only
// the bases back to 1 and mode 2 takes both. The file list stays, and state 'S' makes the next
// verify_files compare it with the disk.
void registry_t::reset(int mode, cache_t& cache, bool check_only) {
  for (product_descr_t* r : {bases.get(), unix_product.get()}) {
    if (!r) continue;
    const bool reset = mode == 2 || (mode == 1 && r->product.state != 'S') ||
                       (mode == 3 && r->product.name == bases_product_id);
    if (!reset) continue;
    KERN_LOG(LL_DEBUG2, "[Updater] State for product %s was reset", r->product.name.c_str());
    r->product.revision = 1;
    r->product.attempted_revision = 1;
    r->product.state = 'S';
  }
  save(cache, check_only);
}

// The set gives path order without repeated paths, yet two directories may still yield the same
// bare name, which verify_files settles.
void collect_file_states(const std::set<std::string>& paths, std::vector<file_state_t>& out) {
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    file_state_t f;
    f.name = last_component(path);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.digest = file_md5_hex(path);
    out.push_back(f);
  }
}

void verify_files(product_ptr& record, const std::vector<file_state_t>& actual, const std::string& id) {
  if (!record) {
    KERN_LOG(LL_INFO, "[Updtater] Product \"%s\" was set to initial revision", id.c_str());
    record = std::make_shared<product_descr_t>();
    record->product.name = id;
    record->product.revision = 1;
    record->product.state = 'S';
    record->product.attempted_revision = 1;
    record->files = actual;
    return;
  }
  // After a failed run the record keeps its state and revision, so that states can still report
  // the failure and a reset with mode 1 can find it.
  if (record->product.state != 'S') return;
  // Of equal names the first one counts.
  std::map<std::string, const file_state_t*> recorded, found;
  // An existing key is left alone by emplace. The maps point into the two vectors, so
  // record->files may be replaced only after the walk below.
  for (const file_state_t& f : record->files) recorded.emplace(f.name, &f);
  for (const file_state_t& f : actual) found.emplace(f.name, &f);
  bool differs = false;
  auto r = recorded.begin();
  auto a = found.begin();
  // Walks both sorted maps in step, advancing the side with the smaller name: recorded a, b
  // against found b, c logs a as missing, compares the two b, then logs c as extra. It goes on
  // after a difference so that the log names them all.
  while (r != recorded.end() || a != found.end()) {
    if (a == found.end() || (r != recorded.end() && r->first < a->first)) {
      KERN_LOG(LL_WARNING, "[Updater] File should present but it doesn't: %s", r->first.c_str());
      differs = true;
      ++r;
    } else if (r == recorded.end() || a->first < r->first) {
      KERN_LOG(LL_WARNING, "[Updater] File shouldn't present but it does: %s", a->first.c_str());
      differs = true;
      ++a;
    } else {
      const file_state_t& want = *r->second;
      const file_state_t& got = *a->second;
      if (want.size != got.size || want.digest != got.digest) {
        KERN_LOG(LL_WARNING, "[Updater] File mismatch: %s", want.name.c_str());
        KERN_LOG(LL_WARNING, "[Updater] Size should be %lu; actually is %lu", static_cast<unsigned long>(want.size),
                 static_cast<unsigned long>(got.size));
        KERN_LOG(LL_WARNING, "[Updater] Digest should be %s; actually is %s", want.digest.c_str(),
                 got.digest.c_str());
        differs = true;
      }
      ++r;
      ++a;
    }
  }
  if (!differs) return;
  KERN_LOG(LL_INFO, "[Updtater] Product \"%s\" was set to initial revision", id.c_str());
  record->files = actual;
  record->product.revision = 1;
  record->product.state = 'S';
}

void registry_t::gather_file_lists(const product_paths_t& paths, cache_t& cache, bool check_only) {
  if (paths.has_bases) {
    std::vector<file_state_t> actual;
    try {
      std::set<std::string> set;
      for (const std::string& mask : paths.base_masks) glob_paths(mask, set);
      set.insert(paths.engine_path);
      collect_file_states(set, actual);
    } catch (const std::exception& e) {
      // Dropping the record makes verify_files below build a new one at revision 1 from whatever
      // was collected before the error, possibly nothing.
      KERN_LOG(LL_ERROR, "[Updater] Failed to gather file list for product BASES: %s", e.what());
      bases.reset();
    }
    verify_files(bases, actual, bases_product_id);
  }
  if (paths.has_blacklist || paths.has_spamfilter) {
    std::vector<file_state_t> actual;
    try {
      std::set<std::string> set;
      if (paths.has_blacklist) {
        list_matching(paths.blacklist_path, "*.vxs", set);
        list_matching(paths.blacklist_path, "*.VXS", set);
      }
      if (paths.has_spamfilter) set.insert(paths.spamfilter_path);
      collect_file_states(set, actual);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Updater] Failed to gather file list for product UNIX: %s", e.what());
      unix_product.reset();
    }
    verify_files(unix_product, actual, unix_product_id);
  }
  save(cache, check_only);
}

}  // namespace upd
