// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <stdexcept>
#include <string>

#include "agent/link/data_holder.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Holds nothing: never ready, no configuration, no rights.
class data_holder_placeholder_t : public placeholder_t<data_holder_t> {
 public:
  using placeholder_t::placeholder_t;
  void check_export(unsigned app_id) override {
    throw std::runtime_error("app " + std::to_string(app_id) +
                             " cannot be exported: the data holder is not part of this build yet");
  }
  bool ready() override { return false; }
  void report_missing() override {}
  void monitor_components() override {}
  boost::shared_ptr<app_config_t> get_config(d_uint32_t app_id, const ci_string& component) override {
    throw std::runtime_error("No config for app " + std::to_string(app_id) + " and comp \"" +
                             std::string(component.data(), component.size()) + "\"");
  }
  void set_config(d_uint32_t, const ci_string&, const app_config_t&) override {}
  boost::shared_ptr<rights_t> rights() override { throw std::runtime_error("No rights available"); }
};

}  // namespace

data_holder_t* data_holder_t::create(agent_t& a) { return new data_holder_placeholder_t(a); }
