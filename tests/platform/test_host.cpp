#include "platform/host.h"
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

TEST(Host, IdentityAndSystemName) {
  EXPECT_EQ(platform::platform_code, 0x01800000u);
  EXPECT_STREQ(platform::platform_text, "unix-freebsd-64");
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(platform::system_name(), u.sysname);
}

TEST(Host, FixedPathsEndAsInstalled) {
  std::string conf = paths::agent_conf;
  EXPECT_NE(conf.find("/usr/local/etc/vexil/agent.conf"), std::string::npos);
  std::string rozad_config = paths::rozad_config;
  EXPECT_NE(rozad_config.find("/tmp/.rozad_config"), std::string::npos);
}
