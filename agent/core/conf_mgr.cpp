/*
 * Keeps a configuration read from a file, with overrides laid over it. Both manager classes work
 * through conf_mgr_impl_t, whose path has to be set before a reload. A reload fills a separate
 * object and then exchanges parameters with the lasting one, so references handed out by config()
 * stay valid.
 */
#include "agent/core/conf_mgr.h"

#include <map>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "kern/logger.h"

const char ccmgr_name[] = "Common config manager";

class conf_mgr_impl_t {
 public:
  conf_mgr_impl_t() : config_(new config_t) { config_->set_warning_handler(&log_config_warning); }

  void reload() {
    // Parsed apart from config_, so an exception on the way leaves the live parameters untouched.
    boost::intrusive_ptr<config_t> fresh(new config_t);
    fresh->parse_file(path_);
    // The file knows nothing of the overrides, so they are set again after each parse.
    for (const auto& o : overrides_) fresh->set(o.first, o.second.first, o.second.second);
    config_->swap_params(*fresh);
  }

  void set_override(const std::string& name, const std::string& source, const std::string& value) {
    // Recorded for later reloads as well as set at once; a second override of a name replaces the
    // first.
    overrides_[name] = std::make_pair(source, value);
    config_->set(name, source, value);
  }

  std::map<std::string, std::pair<std::string, std::string> > overrides_;
  std::string path_;
  boost::intrusive_ptr<config_t> config_;
};

// Takes effect only at the next reload.
void conf_mgr_t::set_path(const std::string& path) { impl_->path_ = path; }
void conf_mgr_t::reload() { impl_->reload(); }
void conf_mgr_t::set_override(const std::string& name, const std::string& source,
                              const std::string& value) {
  impl_->set_override(name, source, value);
}
config_t& conf_mgr_t::config() { return *impl_->config_; }

std::unique_ptr<conf_mgr_t> create_conf_mgr() {
  return std::unique_ptr<conf_mgr_t>(new conf_mgr_t(std::make_shared<conf_mgr_impl_t>()));
}

void log_config_warning(const std::string& text) {
  // Passed as an argument, so a percent sign in the text is not read as a format.
  KERN_LOG(LL_WARNING, "%s", text.c_str());
}

namespace {

class common_config_mgr_impl_t : public common_config_mgr_t {
 public:
  common_config_mgr_impl_t(agent_t& agent, const std::string& path)
      : agent_(&agent), path_(path), impl_(std::make_shared<conf_mgr_impl_t>()) {}

  void configure(config_t&) override {
    // Once started is set, the path stays as it is and configure only reads the file again.
    if (!started) impl_->path_ = path_;
    impl_->reload();
  }

  config_t& config() override { return *impl_->config_; }

 private:
  agent_t* agent_;
  std::string path_;
  std::shared_ptr<conf_mgr_impl_t> impl_;
};

}  // namespace

common_config_mgr_t* create_common_config_mgr(agent_t& agent, const std::string& path) {
  return new common_config_mgr_impl_t(agent, path);
}
