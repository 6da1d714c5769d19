// The updater as an agent subsystem: it finds its neighbours through the
// agent, configures its working part and forwards the subsystem contract.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "agent/updater/updater.h"
#include "agent/updater/updater_config.h"
#include "agent/updater/updater_impl.h"

namespace upd {

// Fixed paths and waits; tests give their own.
struct updater_options_t {
  std::string script_path;
  std::string ini_path;
  std::string lock_default;
  std::chrono::milliseconds answer_wait{20000};
  std::chrono::milliseconds finish_wait{120000};

  updater_options_t();
};

class updater_subsystem_t : public updater_t {
 public:
  updater_subsystem_t(agent_t& agent, const updater_options_t& options);
  ~updater_subsystem_t() override;

  void init() override;
  void stop() override;
  void configure(config_t& config) override;
  void force_update(int mode) override;
  bool is_alive() override { return impl_->is_alive(); }

  // Where the server's announcements and orders go.
  impl_t& impl() { return *impl_; }

 private:
  agent_t& agent_;
  boost::shared_ptr<impl_t> impl_;
  configurator_t configurator_;
  boost::signals2::scoped_connection connected_;
  // Dropped with this object: a run that ends later raises nothing.
  std::shared_ptr<bool> exists_;
};

}  // namespace upd
