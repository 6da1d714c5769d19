// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <string>

#include "agent/services/server.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

class server_placeholder_t : public placeholder_t<server_t> {
 public:
  using placeholder_t::placeholder_t;
  void pause() override {}
  void resume() override {}
  std::string address() override { return std::string(); }
};

}  // namespace

server_t* create_server(agent_t& a) { return new server_placeholder_t(a); }
