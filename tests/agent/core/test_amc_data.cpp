/*
 * Checks the registry of applications, components and configuration files that is loaded from a
 * directory of .amc files. The tests work through registry_t, which holds a fake agent, the
 * registry and a config_t: configure() sets the directory and reads it, init() ties the registry
 * to the connector, and the lookups run against the loaded tables. The input is either the fixture
 * directory or small files written to a temporary one. A repeated configure() replaces what the
 * previous one loaded. Reports sent on a connection end up in fake_connector_t, where a test can
 * compare them.
 */
#include "agent/core/amc_data.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/assembly/hookups.h"
#include "agent/core/config.h"
#include "agent/interfaces/connector.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"
#include "kern/quoting.h"
#include "kern/timestamp.h"
#include "platform/paths.h"

// The connector's own unit defines its name; this one stands in while that
// unit is not linked into the test.
extern const char conn_name[] __attribute__((weak)) = "KS connector";

namespace amc_data_test {

using core_test::fake_agent_t;
using vx_test::temp_dir_t;

// Built from a compile-time source path, so the tests find the fixtures from any working
// directory.
const std::string kFixtures = std::string(VEXIL_TEST_SOURCE_DIR) + "/agent/core/amc";

// Only send_installed() does something; the other overrides are there so that the class can be
// instantiated. The tests start a connection by calling on_connected(), which is inherited from
// connector_t.
class fake_connector_t : public connector_t {
 public:
  void configure(config_t&) override {}
  void deactivate() override {}
  status_code status() override { return 2; }
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}
  void request_config(unsigned) override {}
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return nullptr; }
  void send_installed(const std::string& text) override { sent.push_back(text); }
  // One entry for each report, in sending order, so that repeated and empty reports stay visible.
  std::vector<std::string> sent;
};

// The default directory does not matter while a test sets Agent/MetaConfigDir to one plain value;
// it is used when that parameter is absent or holds several values.
struct registry_t {
  explicit registry_t(int mode = AGENT_MODE_DAEMON, const std::string& default_dir = "/nonexistent")
      : agent(mode), data(create_amc_data(agent, default_dir)) {
    // The handler keeps a pointer to this object, so a registry_t has to stay where it was
    // constructed.
    config.set_warning_handler([this](const std::string& text) { warnings.push_back(text); });
  }
  // May be called again on the same object: the new directory replaces the old setting and the
  // tables are read anew. The source name "test" is what later shows up in warnings about the
  // value.
  void configure(const std::string& dir) {
    config.set("Agent/MetaConfigDir", "test", dir);
    data->configure(config);
  }
  // What the agent does for the registry at its start.
  void init() {
    data->init();
    hookup = hook_metaconfig_to_link(agent, *data);
  }

  // Must be declared before data, which is created from it. Members are destroyed in reverse
  // order, so the agent also outlives both the registry and the hookup.
  fake_agent_t agent;
  boost::intrusive_ptr<amc_data_t> data;
  // Held as the agent holds it: dropped before the registry.
  boost::signals2::scoped_connection hookup;
  config_t config;
  std::vector<std::string> warnings;
};

// The stream is closed on return, so the text is completely on disk before a registry reads it.
// Binary mode keeps the line ends, and with them the line numbers in error messages, as written.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary);
  out << text;
}

// Gives one application on one line and without a ConfFile. The components text holds a name
// followed by its sections: block("B", 45, "spamfilter s") yields "Application B Id 45 Components
// spamfilter s EndComponents EndApplication".
std::string block(const std::string& name, unsigned id, const std::string& components) {
  return "Application " + name + " Id " + std::to_string(id) + " Components " + components +
         " EndComponents EndApplication\n";
}

// Uses the production quoting on the actual base directory, so the expected report stays right
// when that path changes or needs escaping.
std::string quoted_base_dir() {
  std::string out;
  const std::string dir = paths::base_dir;
  quote_string(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), out);
  return out;
}

TEST(AmcData, FixtureDirectoryLoads) {
  registry_t r;
  r.configure(kFixtures);
  amc_data_t& d = *r.data;
  EXPECT_STREQ("Metaconfig data", d.name());
  EXPECT_TRUE(r.warnings.empty());

  // icap.AMC is read, readme.amc.txt and the sub-directory are not.
  EXPECT_EQ((std::vector<d_uint32_t>{7, 44, 51, 101}), d.app_ids());
  // An application may have two names, shown joined by a slash. Either one finds the id, but in
  // contrast to component names the spelling must match in case, as the failing "mail daemon"
  // shows.
  EXPECT_EQ("Mail daemon/MailD", d.app_name(7));
  EXPECT_EQ(7u, d.app_id("MailD"));
  EXPECT_EQ(7u, d.app_id("Mail daemon"));
  EXPECT_EQ(101u, d.app_id("ICAP"));
  try {
    d.app_id("mail daemon");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("unknown application: mail daemon", e.what());
  }

  EXPECT_EQ((std::set<ci_string>{"archiver", "maild", "notifier"}), d.components_of_app(7));
  EXPECT_TRUE(d.has_component(7, "MAILD"));
  EXPECT_FALSE(d.has_component(7, "icap"));
  // The has_ queries answer false for an unknown application id, whereas app_name() and
  // components_of_app() throw for one.
  EXPECT_FALSE(d.has_component(8, "maild"));
  EXPECT_TRUE(d.has_any_app_7_101_109());
  EXPECT_TRUE(d.has_any_app_7_10_62_101_109());
  EXPECT_TRUE(d.has_app_51());
  EXPECT_EQ(3, d.spamfilter_flag());

  // The fixtures name this file with one and with two slashes. Paths are not normalised, so both
  // spellings are separate entries with their own lookups.
  const std::string maild_conf = "/usr/local/etc/vexil/maild.conf";
  const std::string maild_conf2 = "/usr/local/etc/vexil//maild.conf";
  // The "stays" entry tells the two calls apart: all_files() adds to the set it is given, while
  // component_files() replaces the content, even with nothing when the component has no files.
  std::set<std::string> files{"stays"};
  d.all_files(files);
  EXPECT_EQ((std::set<std::string>{"stays", maild_conf, maild_conf2,
                                   "/usr/local/etc/vexil/icapd.ini",
                                   "/usr/local/etc/vexil/spamfilter.conf",
                                   "/usr/local/etc/vexil/blacklists.conf"}),
            files);
  d.component_files(7, "Maild", files);
  EXPECT_EQ((std::set<std::string>{maild_conf, maild_conf2}), files);
  d.component_files(7, "archiver", files);
  EXPECT_TRUE(files.empty());

  // Two components share the file, so the result holds pairs of application id and component.
  // Paths are compared with regard to case, and an unknown path gives an empty set here, while
  // file_rules() throws unknown_file for one.
  EXPECT_EQ((std::set<app_comp_id_t>{{7, "maild"}, {7, "notifier"}}),
            d.components_of_file(maild_conf));
  EXPECT_TRUE(d.components_of_file("/usr/local/etc/vexil/maild.CONF").empty());

  // "Rules = a.* : b" became the plain section Rules plus rules in both
  // files; "=x.*" stays as written and adds a rule with an empty name.
  const regex_map_t rules = d.file_rules(maild_conf);
  EXPECT_EQ("a.* ---> Rules; b ---> Rules; x.* ---> ", rules.to_text());
  EXPECT_EQ(rules, d.file_rules(maild_conf2));
  EXPECT_EQ("def ---> _defs; match ---> _matches",
            d.file_rules("/usr/local/etc/vexil/blacklists.conf").to_text());
  EXPECT_EQ("", d.file_rules("/usr/local/etc/vexil/icapd.ini").to_text());
  try {
    d.file_rules("/etc/unknown.conf");
    FAIL();
  } catch (const unknown_file& e) {
    EXPECT_STREQ("File not mentioned in AMC files: /etc/unknown.conf", e.what());
  }
}

TEST(AmcData, LookupFailures) {
  registry_t r;
  r.configure(kFixtures);
  // The first two cases fail on the id before the component matters; the third has a known id and
  // a component that belongs to another application. The largest 32-bit id makes sure the message
  // prints it unsigned and not as -1.
  struct case_t {
    d_uint32_t id;
    const char* component;
    const char* message;
  } cases[] = {
      {8, "maild", "Application id not found: 8"},
      {4294967295u, "x", "Application id not found: 4294967295"},
      {7, "icap", "no such component: icap"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.message);
    app_config_map_t map;
    std::set<std::string> files;
    // Round 0 calls filter_config() and round 1 component_files(); both must report the same
    // failure in the same words.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0)
          r.data->filter_config(c.id, c.component, map, map);
        else
          r.data->component_files(c.id, c.component, files);
        ADD_FAILURE() << "no exception, op " << op;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(c.message, e.what());
      }
    }
  }
  EXPECT_THROW(r.data->app_name(9), std::runtime_error);
  EXPECT_THROW(r.data->components_of_app(9), std::runtime_error);
}

TEST(AmcData, FilterConfigKeepsTheComponentsKeys) {
  registry_t r;
  r.configure(kFixtures);
  // For maild the first three keys pass. "Other/y" and "Archive/z" lie in foreign sections, and
  // "nokey" has no section at all.
  const app_config_map_t in{{"Main/A", "1"}, {"scan/Timeout", "2"}, {"RULES/x", "3"},
                            {"Other/y", "4"}, {"nokey", "5"},       {"Archive/z", "6"}};

  // Sections Main, Rules, Scan: prefix match without regard to case; an
  // existing key (any case) is overwritten, other output entries stay.
  app_config_map_t out{{"main/a", "old"}, {"kept", "k"}};
  r.data->filter_config(7, "maild", in, out);
  EXPECT_EQ((app_config_map_t{{"main/a", "1"}, {"kept", "k"}, {"scan/Timeout", "2"},
                              {"RULES/x", "3"}}),
            out);
  // Comparing the maps ignores the case of keys, so it cannot show which spelling was kept.
  // Reading the stored key shows that the old "main/a" stayed and only its value went from "old"
  // to "1".
  EXPECT_EQ("main/a", std::string(out.find("MAIN/A")->first.c_str()));

  // "/Archive/*" matches through the key with a leading slash.
  out.clear();
  r.data->filter_config(7, "archiver", in, out);
  EXPECT_EQ((app_config_map_t{{"Archive/z", "6"}}), out);

  // "*" takes every key, the one without a slash through the empty prefix.
  out.clear();
  r.data->filter_config(101, "icap_daemon_with_long_name_x", in, out);
  EXPECT_EQ(in, out);

  // Applications 49 to 51 get an exact copy.
  out = app_config_map_t{{"gone", "x"}};
  // Unlike the prefix filter, which left "kept" in place, the copy removes what the output held
  // before, here "gone".
  r.data->filter_config(51, "updater", in, out);
  EXPECT_EQ(in, out);
  // Input and output are the same map here, so the copy must not clear the output before it has
  // read the input.
  r.data->filter_config(51, "updater", out, out);
  EXPECT_EQ(in, out);
}

TEST(AmcData, StateDumpAtDebug2) {
  // Has to be started before configure(), since the messages under test are logged during the
  // load.
  vx_test::started_root_capture_t capture;
  registry_t r;
  r.configure(kFixtures);
  const auto lines = capture->messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(LL_DEBUG2, lines[0].first);
  EXPECT_EQ("[Metaconfig data] Will search amc_files in " + kFixtures, lines[0].second);

  std::vector<std::string> parsed, dump;
  bool in_dump = false;
  for (const auto& l : lines) {
    EXPECT_EQ(LL_DEBUG2, l.first);
    // The flag is set before it is tested, so the headline itself becomes the first line of the
    // dump.
    if (l.second == "[Metaconfig data] Reload finished, current state:") in_dump = true;
    if (in_dump)
      dump.push_back(l.second);
    else if (l.second.find("parsing") != std::string::npos)
      parsed.push_back(l.second);
  }
  // The order in which a directory lists its files is not fixed, so these lines are sorted first.
  // The dump is compared unsorted because its order is part of what is checked.
  std::sort(parsed.begin(), parsed.end());
  EXPECT_EQ((std::vector<std::string>{
                "[Metaconfig data] parsing metaconfig file \"" + kFixtures + "/icap.AMC\"",
                "[Metaconfig data] parsing metaconfig file \"" + kFixtures + "/mail_extra.amc\"",
                "[Metaconfig data] parsing metaconfig file \"" + kFixtures + "/maild.amc\"",
                "[Metaconfig data] parsing metaconfig file \"" + kFixtures + "/spam.amc\"",
            }),
            parsed);
  // Applications come by id, components by name and sections in sorted order. The dump cuts a long
  // component name to 23 characters, as in "icap_daemon_with_long_n", while lookups still need the
  // full name.
  EXPECT_EQ((std::vector<std::string>{
                "[Metaconfig data] Reload finished, current state:",
                "    Application \"Mail daemon/MailD\" (7)",
                "        Components",
                "            archiver /Archive/*",
                "            maild Main Rules Scan",
                "            notifier =x.* Notify",
                "    Application \"Antispam\" (44)",
                "        Components",
                "            spamfilter Spam",
                "    Application \"Blacklists\" (51)",
                "        Components",
                "            updater Lists Plain",
                "    Application \"ICAP\" (101)",
                "        Components",
                "            icap_daemon_with_long_n *",
                "Config files with rules in braces:",
                "/usr/local/etc/vexil//maild.conf (a.* ---> Rules; b ---> Rules; x.* ---> )",
                "/usr/local/etc/vexil/blacklists.conf (def ---> _defs; match ---> _matches)",
                "/usr/local/etc/vexil/icapd.ini ()",
                "/usr/local/etc/vexil/maild.conf (a.* ---> Rules; b ---> Rules; x.* ---> )",
                "/usr/local/etc/vexil/spamfilter.conf ()",
            }),
            dump);

  // Nothing of it is formatted below DEBUG2.
  capture->set_level(LL_DEBUG1);
  // The capture still holds the messages of the first load, so an unchanged count proves that the
  // second load logged nothing.
  registry_t quiet;
  quiet.configure(kFixtures);
  EXPECT_EQ(lines.size(), capture->messages().size());
}

TEST(AmcData, BrokenFileLogsTheParseErrorAndFailsConfigure) {
  vx_test::started_root_capture_t capture;
  registry_t r;
  // A good load comes first; without it the empty tables checked further down would prove nothing.
  r.configure(kFixtures);
  try {
    r.configure(kFixtures + "/broken");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("in " + kFixtures + "/broken/bad.amc at line 2: Not the whole file was parsed",
              std::string(e.what()));
  }
  // The parser's message with the file and the line where it stopped (the
  // number was missing before "Components").
  EXPECT_TRUE(capture->has(LL_ERROR, "[Metaconfig data] in " + kFixtures +
                                         "/broken/bad.amc at line 2: Parse error: Expected <Application number>"));
  // The failed pass emptied the tables.
  EXPECT_TRUE(r.data->app_ids().empty());
  std::set<std::string> files;
  r.data->all_files(files);
  EXPECT_TRUE(files.empty());

  // A later good pass reads everything again.
  r.configure(kFixtures);
  EXPECT_EQ(4u, r.data->app_ids().size());
}

TEST(AmcData, DuplicateComponentFailsHalfWay) {
  temp_dir_t dir;
  write_text(dir / "a.amc",
             "Application A Id 7 ConfFile /f Components maild s\n"
             "  MAILD t\n"
             "EndComponents EndApplication\n");
  registry_t r;
  // Fills the tables with the fixtures first, so that finding only application 7 afterwards shows
  // that the old content is gone.
  r.configure(kFixtures);
  try {
    r.configure(dir.path());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("in " + (dir / "a.amc") + " at line 2: Component \"MAILD\" is duplicate in application 7 "
              "(first defined in " + (dir / "a.amc") + ")",
              std::string(e.what()));
  }
  // What came before the duplicate stays; no file rules were built.
  EXPECT_EQ(std::vector<d_uint32_t>{7}, r.data->app_ids());
  EXPECT_TRUE(r.data->has_component(7, "maild"));
  std::set<std::string> files;
  r.data->all_files(files);
  EXPECT_TRUE(files.empty());

  // The same component name under two ids is fine; without application 44
  // the spam filter flag is 0 whatever other applications hold.
  temp_dir_t ok;
  write_text(ok / "b.amc", block("B", 45, "spamfilter s") + block("C", 46, "spamfilter s"));
  r.configure(ok.path());
  EXPECT_EQ((std::vector<d_uint32_t>{45, 46}), r.data->app_ids());
  EXPECT_EQ(0, r.data->spamfilter_flag());
  EXPECT_FALSE(r.data->has_any_app_7_101_109());
  EXPECT_FALSE(r.data->has_any_app_7_10_62_101_109());
  EXPECT_FALSE(r.data->has_app_51());
}

// A FIFO or a link to a device as an .amc file fails the pass at once
// instead of blocking the start-up or reading without end.
TEST(AmcData, FifoOrDeviceAsFileIsRefused) {
  for (int kind = 0; kind < 2; ++kind) {
    temp_dir_t dir;
    const std::string odd = dir / "odd.amc";
    if (kind == 0) {
      ASSERT_EQ(0, ::mkfifo(odd.c_str(), 0600));
    } else {
      ASSERT_EQ(0, ::symlink("/dev/zero", odd.c_str()));
    }
    registry_t r;
    // The message names the directory entry odd.amc in both rounds, not the device that the link
    // leads to.
    EXPECT_EQ("not a regular file: " + odd, vx_test::error_of([&] { r.configure(dir.path()); }));
  }
}

TEST(AmcData, DirectorySettingFallsBackToTheDefault) {
  struct case_t {
    const char* value;  // nullptr: the parameter is absent
    std::string warning_start;
  } cases[] = {
      {nullptr, "Parameter not found: Agent/MetaConfigDir"},
      {"a,b", "in test at parameter \"Agent/MetaConfigDir\": Multiple values are not allowed"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.warning_start);
    // The fixtures serve as the default directory here, so the four applications at the end prove
    // that the default was really read and not just mentioned in the warning.
    registry_t r(AGENT_MODE_DAEMON, kFixtures);
    if (c.value) r.config.set("Agent/MetaConfigDir", "test", c.value);
    r.data->configure(r.config);
    ASSERT_EQ(1u, r.warnings.size());
    EXPECT_EQ(c.warning_start + ". Default value (" + kFixtures + ") used.", r.warnings[0]);
    EXPECT_EQ(4u, r.data->app_ids().size());
  }
  registry_t r;
  // A single value that names a missing directory makes configure() throw.
  EXPECT_THROW(r.configure(kFixtures + "/missing"), std::exception);
}

TEST(AmcData, InstalledReportOnEveryConnection) {
  temp_dir_t dir;
  // Two files for application 7: it carries the time of the one read last.
  write_text(dir / "one.amc", block("Seven", 7, "c1 s"));
  write_text(dir / "two.amc", block("Seven", 7, "c2 s") + block("Three", 3, "c s"));
  // The two times differ so that the stamp in the report tells which file it came from.
  const std::time_t t1 = 1000000000, t2 = 1200000000;
  boost::filesystem::last_write_time(dir / "one.amc", t1);
  boost::filesystem::last_write_time(dir / "two.amc", t2);
  std::string last_listed;
  // Lists the directory the way the registry is expected to read it. If one.amc comes last,
  // application 7 gets t1, otherwise t2; application 3 occurs only in two.amc and so has t2 in
  // either case.
  for (boost::filesystem::directory_iterator it(dir.path()), end; it != end; ++it)
    last_listed = it->path().filename().string();
  const std::string stamp7 = timestamp_t(0, last_listed == "one.amc" ? t1 : t2).str17();
  const std::string stamp3 = timestamp_t(0, t2).str17();

  // Declared before the registry and therefore destroyed after it, so the agent's holder does not
  // outlive the connector it points to.
  fake_connector_t connector;
  registry_t r;
  // Must come before init(), which looks for the connector and does nothing if there is none.
  r.agent.holder<connector_t>().set(&connector);
  r.init();
  // Loading after init() still affects the report, because the text is put together when a
  // connection comes up.
  r.configure(dir.path());
  connector.on_connected();
  connector.on_connected();
  // Each application contributes its id, the time stamp, the word "local" and the quoted base
  // directory, all separated by spaces. Lower ids come first, so 3 stands before 7.
  const std::string expected =
      "3 " + stamp3 + " local " + quoted_base_dir() + " 7 " + stamp7 + " local " + quoted_base_dir();
  EXPECT_EQ((std::vector<std::string>{expected, expected}), connector.sent);

  // With no application the empty text is still sent.
  temp_dir_t empty;
  // The hookup made by init() survives another configure(), so the next connection reports the new
  // state.
  r.configure(empty.path());
  connector.on_connected();
  ASSERT_EQ(3u, connector.sent.size());
  EXPECT_EQ("", connector.sent[2]);

  // Only the daemon listens; without a connector init does nothing.
  fake_connector_t other;
  registry_t check(AGENT_MODE_CHECK);
  check.agent.holder<connector_t>().set(&other);
  check.init();
  other.on_connected();
  EXPECT_TRUE(other.sent.empty());
  registry_t alone;
  alone.init();
}

// The connector outlives the registry here. If the hookup were not cut on destruction,
// on_connected() would call into a destroyed object.
TEST(AmcData, ConnectionDroppedWithTheRegistry) {
  fake_connector_t connector;
  {
    registry_t r;
    r.agent.holder<connector_t>().set(&connector);
    r.init();
  }
  connector.on_connected();
  EXPECT_TRUE(connector.sent.empty());
}

}  // namespace amc_data_test
