// The updater's configuration: the update script's presence, the download
// directory, which products are managed and where their files are, the lock
// that marks a running updater, the stored registry and the skip masks; and
// the forced reset of the products' states.
#pragma once

#include <memory>
#include <string>

#include "agent/core/utils.h"
#include "agent/updater/updater_impl.h"

class config_t;

namespace upd {

// What the metaconfig says about the installed applications.
struct managed_apps_t {
  bool has_bases = false;      // any of the applications 7, 10, 62, 101, 109
  bool has_blacklist = false;  // application 51
  int spamfilter_kind = 0;     // 0 none; 1 32-bit; 2 or 3 64-bit
};

class configurator_t {
 public:
  // script_path: the update script; lock_default: the lock file when the
  // common settings name none.
  configurator_t(const std::string& script_path, const std::string& lock_default);

  // One configuration of impl, at start or on reconfiguration. A missing or
  // unusable script disables updates (FATAL is posted) and returns false;
  // an unusable download directory or a lock held elsewhere throws.
  // daemon: take the lock and post RECOLLECT.
  bool configure(impl_t& impl, const config_t& agent_config, const config_t& common, const managed_apps_t& apps,
                 bool daemon, cache_t& cache);

  // Resets the stored product states (1 failed ones, 2 all, 3 the bases);
  // throws "Updates are disabled: <reason>" after a failed script check.
  void force_update(impl_t& impl, int mode, cache_t& cache, bool check_only);

  const lock_file_t* lock() const { return lock_.get(); }

 private:
  std::string script_path_;
  std::string lock_default_;
  std::unique_ptr<lock_file_t> lock_;
  // Nothing sets it before the anti-spam library is seen: the host's own
  // word size.
  bool x64_;
  std::string disabled_reason_;
};

}  // namespace upd
