// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <stdexcept>
#include <string>

#include "agent/link/data_holder.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

class data_holder_placeholder_t : public placeholder_t<data_holder_t> {
 public:
  using placeholder_t::placeholder_t;
  void check_export(unsigned app_id) override {
    throw std::runtime_error("app " + std::to_string(app_id) +
                             " cannot be exported: the data holder is not part of this build yet");
  }
};

}  // namespace

data_holder_t* data_holder_t::create(agent_t& a) { return new data_holder_placeholder_t(a); }
