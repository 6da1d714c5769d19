// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/client_keeper.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Keeps no records.
class client_keeper_placeholder_t : public placeholder_t<client_keeper_t> {
 public:
  using placeholder_t::placeholder_t;
  void client_connected(int) override {}
  void client_disconnected(int) override {}
};

}  // namespace

client_keeper_t* create_client_keeper(agent_t& a) { return new client_keeper_placeholder_t(a); }
