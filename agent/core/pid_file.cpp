#include "agent/core/pid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "agent/core/config_getters.h"
#include "agent/core/utils.h"

const char pf_name[] = "Pid file manager";

namespace {

// A pid file in use. Every user's components read the file, so it stays
// readable by all; the lock that keeps a second agent out is taken on a file
// beside it that only this account can open: a read-only descriptor is
// enough for a flock, and one held by another account on the pid file
// itself would keep the agent from starting again after a crash.
class held_file_t {
 public:
  explicit held_file_t(const std::string& path) : lock_(path + ".lock", lock_file_t::CREATE), path_(path) {}
  ~held_file_t() {
    // Removed only while it is still the file written here: the folder may
    // be one another account writes.
    struct stat st;
    if (written_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
  }
  held_file_t(const held_file_t&) = delete;
  held_file_t& operator=(const held_file_t&) = delete;

  void write(const std::string& content) {
    write_file(path_, content);
    struct stat st;
    written_ = ::lstat(path_.c_str(), &st) == 0;
    if (written_) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }

 private:
  lock_file_t lock_;
  std::string path_;
  bool written_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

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
    std::unique_ptr<held_file_t> held(new held_file_t(value));
    held->write(content_);
    held_ = std::move(held);
    path_ = value;
  }

  void set_content(const std::string& content) override {
    if (!held_) return;
    content_ = content;
    held_->write(content_);
  }

 private:
  agent_t* agent_;
  std::string default_path_;
  std::string path_;
  std::string content_;
  std::unique_ptr<held_file_t> held_;
};

}  // namespace

pid_file_t* pid_file_t::create(agent_t& agent, const std::string& default_path) {
  return new impl_t(agent, default_path);
}

pid_file_t* create_pid_file(agent_t& agent) { return pid_file_t::create(agent); }
