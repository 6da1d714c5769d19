// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <string>

#include "agent/link/connector.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

class connector_placeholder_t : public placeholder_t<connector_t> {
 public:
  using placeholder_t::placeholder_t;
  void deactivate() override {}
  // Never connects: the status of a failed attempt.
  int status() override { return 3; }
  void send_installed(const std::string&) override {}
};

}  // namespace

connector_t* connector_t::create(agent_t& a) { return new connector_placeholder_t(a); }
