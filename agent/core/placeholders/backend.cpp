// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/backend.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Reports nothing.
class backend_placeholder_t : public placeholder_t<backend_t> {
 public:
  using placeholder_t::placeholder_t;
  void client_started(int, const std::string&, int, const std::string&, const std::string&, bool, int) override {}
  void client_stopped(int, const std::string&, int, int) override {}
};

}  // namespace

backend_t* create_backend(agent_t& a) { return new backend_placeholder_t(a); }
