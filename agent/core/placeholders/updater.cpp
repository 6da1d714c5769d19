// Stand-in until agent/updater builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <stdexcept>

#include "agent/updater/updater.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

class updater_placeholder_t : public placeholder_t<updater_t> {
 public:
  using placeholder_t::placeholder_t;
  void force_update(int) override {
    throw std::runtime_error("the updater is not part of this build yet");
  }
  bool is_alive() override { return false; }
};

}  // namespace

updater_t* updater_t::create(agent_t& a) { return new updater_placeholder_t(a); }
