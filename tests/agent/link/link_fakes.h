// A connector that only hands out the client it was given: for a message
// queue driven by a client double, in the tests and the queue's benchmark.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

#include "agent/core/config.h"
#include "agent/interfaces/connector.h"

namespace link_test {

class client_connector_t : public connector_t {
 public:
  explicit client_connector_t(const boost::shared_ptr<net2::proto::a2s::client_iface>& c) : client_(c) {}
  void configure(config_t&) override {}
  void deactivate() override {}
  status_code status() override { return 2; }
  void send_installed(const std::string&) override {}
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}
  void request_config(unsigned) override {}
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return client_; }

 private:
  boost::shared_ptr<net2::proto::a2s::client_iface> client_;
};

}  // namespace link_test
