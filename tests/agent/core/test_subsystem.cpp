/*
 * Checks the reference count that subsystems carry for boost::intrusive_ptr, using a probe that
 * reports its own destruction through a flag, and that a new fake agent's cache and connector
 * holders are empty.
 */
#include "agent/core/subsystem.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"

// Without this declaration the const array would have internal linkage, which C++ before C++11
// refuses for a template argument.
extern const char test_subsystem_name[];
const char test_subsystem_name[] = "Test subsystem";

namespace subsystem_test {

struct probe_t : public subsystem_base_t<test_subsystem_name> {
  explicit probe_t(bool& destroyed) : destroyed(destroyed) {}
  ~probe_t() override { destroyed = true; }
  void configure(config_t&) override {}
  bool& destroyed;
};

TEST(Subsystem, ReferenceCountAndName) {
  bool destroyed = false;
  // The count starts at 0, so nothing owns the object until the first intrusive_ptr takes it.
  probe_t* raw = new probe_t(destroyed);
  EXPECT_EQ(0, raw->ref_count());
  EXPECT_FALSE(raw->started);
  EXPECT_STREQ("Test subsystem", static_cast<subsystem_t*>(raw)->name());
  {
    boost::intrusive_ptr<subsystem_t> a(raw);
    boost::intrusive_ptr<subsystem_t> b(a);
    EXPECT_EQ(2, raw->ref_count());
    a.reset();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

TEST(Subsystem, AgentHoldersStartEmpty) {
  core_test::fake_agent_t agent;
  EXPECT_EQ(nullptr, agent.subsys_holder<cache_t>::get());
  EXPECT_EQ(nullptr, agent.holder<connector_t>().get());
  EXPECT_EQ(AGENT_MODE_DAEMON, agent.agent_mode());
}

}  // namespace subsystem_test
