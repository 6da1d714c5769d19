/*
 * Keeps the parsed content of each configuration file with its modification time and publishes
 * merged configurations when files change. Both entry points take their file names from the
 * registry, then read and publish under one lock. Reading collects the paths that changed;
 * publishing finds the components using them, groups those by identical file sets and merges the
 * stored contents. A file without a stored entry holds back every group that needs it.
 */
#include "agent/core/file_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "agent/core/comp_config.h"
#include "agent/core/utils.h"
#include "kern/logger.h"


namespace {

std::string key_text(const ci_string& s) { return std::string(s.data(), s.size()); }

// The text goes in as an argument, so a '%' in a path is not taken as a format.
void log_warning(const std::string& text) { KERN_LOG(LL_WARNING, "%s", text.c_str()); }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class file_reader_impl_t : public file_reader_t {
 public:
  explicit file_reader_impl_t(agent_t& agent) : agent_(&agent) {}

  void configure(config_t&) override {
    amc_data_t& amc = registry();
    boost::lock_guard<boost::mutex> lock(mutex_);
    // With no entries left there is no time to compare, so each file is parsed again even if it
    // has not changed.
    watched_.clear();
    std::set<std::string> files;
    amc.all_files(files);
    std::set<std::string> changed;
    read_files(amc, files, changed);
    publish(amc, changed);
  }

  void reread(unsigned app_id, const std::string& component) override {
    amc_data_t& amc = registry();
    std::set<std::string> files;
    amc.component_files(app_id, ci_string(component.data(), component.size()), files);
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::set<std::string> changed;
    read_files(amc, files, changed);
    publish(amc, changed);
  }

 private:
  struct watched_t {
    // Full modification time (nanoseconds included, so that an edit within
    // the second of the last read is still seen); none before the first
    // successful parse, so that even a file dated at the epoch is read.
    std::optional<struct timespec> time;
    app_config_map_t content;
  };

  amc_data_t& registry() {
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    if (!amc) throw std::logic_error("[Config file reader] no metaconfig registry");
    return *amc;
  }

  void read_files(const amc_data_t& amc, const std::set<std::string>& files,
                  std::set<std::string>& changed) {
    for (const std::string& path : files) {
      watched_t& entry = watched_[path];
      try {
        check_path(path, 4, false);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
          throw std::runtime_error("Failed to stat file/dir \"" + path + "\": " + std::strerror(errno));
        // A FIFO or a device named by a metaconfig would block the read, and
        // with it the agent's start, for good.
        if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file: " + path);
        // An unchanged file keeps its content, which a group may still need when another of its
        // files changes.
        if (entry.time && same_time(*entry.time, st.st_mtim)) continue;
        // Recorded before parsing, so that a file that fails to parse still leads publish to its
        // components and to the warning about them.
        changed.insert(path);
        entry.content.clear();
        comp_config::parse(path, amc.file_rules(path), true, entry.content);
        // This time was taken before the parse, so an edit made while parsing shows up as a
        // difference at the next reread.
        entry.time = st.st_mtim;
      } catch (const std::exception& e) {
        // Drops half-filled content along with the time, so the next reread tries the file again.
        watched_.erase(path);
        log_warning(std::string("[Config file reader] Cannot read config file ") + path + ": " +
                    e.what());
      }
    }
  }

  void publish(const amc_data_t& amc, const std::set<std::string>& changed) {
    // Components with the same set of files form one group; groups go out in
    // the order of their file sets.
    std::map<std::set<std::string>, std::set<app_comp_id_t> > groups;
    for (const std::string& path : changed) {
      for (const app_comp_id_t& id : amc.components_of_file(path)) {
        std::set<std::string> files;
        amc.component_files(id.app_id, id.component, files);
        // If A uses f1 and f2 while B and C use only f1, a change of f1 gives two groups: A alone,
        // and B with C. A component reached through two changed files is still listed once.
        groups[files].insert(id);
      }
    }
    for (const auto& group : groups) {
      app_config_t config;
      bool failed = false;
      for (const std::string& path : group.first) {
        const auto it = watched_.find(path);
        if (it != watched_.end()) {
          config.assign(it->second.content);
          continue;
        }
        // The loop goes on after a failure so that each missing file gets its own warning.
        failed = true;
        std::string names;
        for (const app_comp_id_t& id : group.second)
          names += std::to_string(id.app_id) + "/" + key_text(id.component) + ", ";
        log_warning("[Config file reader] Will not set configs for " + names +
                    " as a result of failure reading config file " + path);
      }
      if (!failed) on_new_config(group.second, config);
    }
  }

  agent_t* agent_;
  boost::mutex mutex_;
  // Guarded by mutex_. After read_files an entry means the file was parsed, and publish relies on
  // that by treating a missing entry as a failure.
  std::map<std::string, watched_t> watched_;
};

}  // namespace

file_reader_t* create_file_reader(agent_t& agent) { return new file_reader_impl_t(agent); }
