#include "agent/core/pid_file.h"

#include <unistd.h>

#include <memory>

#include "agent/core/config_getters.h"
#include "agent/core/utils.h"

const char pf_name[] = "Pid file manager";

namespace {

class impl_t : public pid_file_t {
 public:
  impl_t(agent_t& agent, const std::string& default_path)
      : agent_(&agent), default_path_(default_path),
        content_(std::to_string(static_cast<long>(::getpid())) + "\n") {}

  void configure(config_t& config) override {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return;
    std::string value;
    get_with_default(config, "Agent/PidFile", value, default_path_);
    if (value == path_) return;
    // The new file is taken before the old one is given up; when it cannot
    // be taken the old one stays held.
    std::unique_ptr<lock_file_t> lock(new lock_file_t(value, lock_file_t::CREATE));
    lock_ = std::move(lock);
    path_ = value;
    write_file(path_, content_);
  }

  void set_content(const std::string& content) override {
    if (!lock_) return;
    content_ = content;
    write_file(path_, content_);
  }

 private:
  agent_t* agent_;
  std::string default_path_;
  std::string path_;
  std::string content_;
  std::unique_ptr<lock_file_t> lock_;
};

}  // namespace

pid_file_t* pid_file_t::create(agent_t& agent, const std::string& default_path) {
  return new impl_t(agent, default_path);
}

pid_file_t* create_pid_file(agent_t& agent) { return pid_file_t::create(agent); }
