/*
 * Prepares the updater for its runs from the settings and carries out forced resets. A
 * configuration goes from the script check through the download directory, the lock and the
 * product paths to the stored registry and the skip masks, and ends by posting RECOLLECT in daemon
 * mode. The reason kept from a failed script check makes force_update refuse until a later
 * configuration finds the script usable.
 */
#include "agent/updater/updater_config.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <list>
#include <stdexcept>

#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "kern/logger.h"
#include "platform/paths.h"

namespace upd {

configurator_t::configurator_t(const std::string& script_path, const std::string& lock_default)
    : script_path_(script_path), lock_default_(lock_default), x64_(sizeof(void*) == 8) {}

bool configurator_t::configure(impl_t& impl, const config_t& agent_config, const config_t& common,
                               const managed_apps_t& apps, bool daemon, cache_t& cache) {
  try {
    check_path(script_path_, 1, false);
  } catch (const std::exception& e) {
    KERN_LOG(LL_INFO, "[Updater] Updates will be disabled: %s", e.what());
    KERN_LOG(LL_INFO, "[Updater] Possibly 'vexil-agent-ks' package is missing");
    disabled_reason_ = e.what();
    impl.post(event_t(ev_fatal));
    return false;
  }
  disabled_reason_.clear();

  std::string cache_dir;
  get_with_default(agent_config, "EnterpriseMode/CacheDir", cache_dir, paths::cache_dir);
  while (!cache_dir.empty() && cache_dir.back() == '/') cache_dir.pop_back();
  // Trailing slashes are gone by now: "/var/db/x//" gives "/var/db/x/cache", and "/" alone gives
  // "/cache".
  const std::string download_dir = cache_dir + "/cache";
  struct stat st;
  if (::stat(download_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Exists but not a directory: " + download_dir);
  } else if (::mkdir(download_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("Failed to create directory " + download_dir + ": " + std::strerror(errno));
  }
  check_path(download_dir, 7, true);

  // Works on a copy that reaches impl only after the steps below that may throw, so a failed
  // reconfiguration leaves the paths in use as they were.
  product_paths_t paths = impl.paths;
  paths.has_bases = apps.has_bases;
  paths.has_blacklist = apps.has_blacklist;
  if (apps.spamfilter_kind == 0) {
    paths.has_spamfilter = false;
  } else {
    paths.has_spamfilter = true;
    // Without a spam filter x64_ keeps its earlier value, which later decides the platform name
    // sent to the server.
    x64_ = apps.spamfilter_kind != 1;
  }

  if (daemon) {
    std::string lock_path;
    get_with_default(common, "Updater/KsLockFile", lock_path, lock_default_);
    if (!lock_ || lock_->path() != lock_path) {
      // The new lock first: the old one is let go only once this one holds.
      std::unique_ptr<lock_file_t> fresh(new lock_file_t(lock_path, lock_file_t::CREATE));
      // After the swap the previous lock sits in fresh and is released at the end of this block.
      lock_.swap(fresh);
    }
  }
  if (paths.has_bases) {
    std::string section;
    get_with_default(common, "Updater/Section", section, "Daemon");
    std::list<std::string> masks;
    get_with_default(common, section + "/VirusBase", masks, paths::vdb_glob);
    paths.base_masks.assign(masks.begin(), masks.end());
    get_with_default(common, section + "/EnginePath", paths.engine_path, paths::engine_file);
  }
  if (paths.has_blacklist) get_with_default(common, "Updater/BlackListPath", paths.blacklist_path, paths::vxs_dir);
  if (paths.has_spamfilter)
    get_with_default(common, "Updater/PathToSpamfilter", paths.spamfilter_path, paths::spamfilter_lib);

  impl.download_dir = download_dir;
  impl.paths = paths;
  impl.platform = std::string("unix-freebsd-") + (x64_ ? "64" : "32");
  impl.registry_read = impl.registry.load(cache);
  // Must follow load, which brings back whatever the entry holds, including products no longer
  // managed.
  impl.registry.drop_unmanaged(paths);
  // Masks add up, so without this a reconfiguration would keep those of a product that has since
  // become managed.
  impl.skip_masks.clear();
  impl.skip_masks.add("*(dummy)");
  impl.skip_masks.add("*script.rexx");
  if (!paths.has_spamfilter) impl.skip_masks.add("*spamfilter*so");
  if (!paths.has_blacklist) impl.skip_masks.add("*.vxs");
  if (daemon) impl.post(event_t(ev_recollect));
  return true;
}

void configurator_t::force_update(impl_t& impl, int mode, cache_t& cache, bool check_only) {
  if (!disabled_reason_.empty()) throw std::runtime_error("Updates are disabled: " + disabled_reason_);
  // The last parameter of reset is check_only, hence the negation: with an unreadable registry the
  // records change in memory, nothing is stored, and the call throws below.
  const bool store = !check_only && impl.registry_read;
  impl.registry.reset(mode, cache, !store);
  // The saved registry is all that tells the next launch to update again:
  // a registry that did not reach the cache, or that could not be read (and
  // so is never overwritten by a reset), is a forced update not done.
  if (check_only) return;
  if (!impl.registry_read) throw std::runtime_error("Forced update not stored: the registry could not be read");
  try {
    // By now reset has already saved, but save only logs its errors; this second store is the one
    // whose failure reaches the caller.
    impl.registry.save_checked(cache);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Forced update not stored: ") + e.what());
  }
}

}  // namespace upd
