// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <string>

#include "agent/link/msg_queue.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Every report is dropped.
class msg_queue_placeholder_t : public placeholder_t<msg_queue_t> {
 public:
  using placeholder_t::placeholder_t;
  bool empty() override { return true; }
  void job_executed(bool, const std::string&, const std::string&) override {}
  void begin(const std::string&, d_uint32_t, const std::string&, d_uint32_t, d_uint32_t) override {}
  void end(const std::string&, d_uint32_t, d_uint32_t) override {}
  void save_config(d_uint32_t, const app_config_t&) override {}
  void virus(const std::string&, d_uint32_t, d_uint32_t, d_uint32_t, d_uint32_t, const std::string&,
             const std::string&, const std::string&, const std::string&) override {}
  void statistics(const std::string&) override {}
};

}  // namespace

msg_queue_t* msg_queue_t::create(agent_t& a) { return new msg_queue_placeholder_t(a); }
