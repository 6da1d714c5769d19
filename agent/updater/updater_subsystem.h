// The updater as an agent subsystem: it finds its neighbours through the
// agent, configures its working part and forwards the subsystem contract.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "agent/interfaces/updater.h"
#include "agent/updater/updater_config.h"
#include "agent/updater/updater_impl.h"
#include "net2/proto/cln_cmd_orders.h"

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

// The server's file records as the updater keeps them.
std::vector<file_state_t> announced_files(const std::vector<net2::proto::a2s::file_state_t>& files);
// Hands the client's announcements and forced-update orders to the updater
// while it exists; connects nothing to a client that is not the real one.
std::vector<boost::signals2::connection> connect_client_orders(
    const boost::shared_ptr<net2::proto::a2s::client_iface>& client, const boost::weak_ptr<impl_t>& impl);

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
  std::vector<boost::signals2::scoped_connection> orders_;
  // Dropped with this object: a run that ends later raises nothing.
  std::shared_ptr<bool> exists_;
};

}  // namespace upd
