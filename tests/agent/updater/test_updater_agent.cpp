// The updater inside the whole agent: a KS-mode daemon made by create_agent
// logs in to the KS server double with its real connector; the server's
// announcement leads to the download request, the update bodies, the run of
// the update script and the status report.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/assembly/agent.h"
#include "agent/core/cache.h"
#include "agent/core/conf_mgr.h"
#include "agent/core/config.h"
#include "agent/interfaces/server.h"
#include "agent/updater/registry.h"
#include "agent/updater/updater_subsystem.h"
#include "kern/startup.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace updater_agent_test {

// Runs a complete agent against a scripted server, both living in one temporary directory. The
// fixture writes the configuration, the script copy and the stored account, and options() swaps
// some of the agent's parts for fakes while pointing the cache, ini file and updater at that
// directory. One test runs the daemon on a second thread while the test thread scripts the server
// and reads the agent's commands through next_of and text_of. The other starts no run loop: it
// calls the forced update directly and reads the result back from the cache directory.
typedef boost::property_tree::ptree ptree;

class ua_server_t : public server_t {
 public:
  void configure(config_t&) override {}
  void stop() override {}
  void pause() override {}
  void resume() override {}
  std::string address() override { return std::string(); }
};

// Repeats the name and a newline, then cuts to the exact size: "b" with 3 gives "b\nb", without a
// final newline.
std::string ua_served(const std::string& name, std::size_t size) {
  std::string s;
  while (s.size() < size) s += name + "\n";
  return s.substr(0, size);
}

// Decodes two hex digits per byte, so "3520" becomes "5 ". A missing body gives an empty string,
// and an odd last digit is dropped.
std::string ua_body_text(const ptree& line) {
  std::string out;
  const std::string hex = line.get<std::string>("body", "");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class UpdaterInAgent : public vx_test::temp_dir_test_t {
 protected:
  UpdaterInAgent() : temp_dir_test_t("vexil_upd_agent_") {}

  void SetUp() override {
    temp_dir_test_t::SetUp();
    kern_n::base_startup();
    // The server must be up first: its port and key file go into agent.conf below.
    ASSERT_TRUE(ks.start(dir)) << ks.log();
    for (const char* d : {"amc", "cache"}) ASSERT_EQ(0, ::mkdir(path(d).c_str(), 0700));
    // Application 7: the virus bases are a managed product.
    put("amc/mail.amc", "Application \"Mail daemon\" Id 7\n    ConfFile " + path("maild.conf") +
                            "\n    Components\n        maild Main\n    EndComponents\nEndApplication\n");
    put("agent.conf", "[EnterpriseMode]\nUseEnterpriseMode = yes\nCacheDir = " + path("cache") +
                          "\nPublicKeyFile = " + ks.key_file + "\nServerHost = 127.0.0.1\nServerPort = " +
                          std::to_string(ks.port) + "\n[Agent]\nPidFile = " + path("agent.pid") +
                          "\nMetaConfigDir = " + path("amc") + "\n[Logging]\nLevel = debug\nIPCLevel = error\n" +
                          "FileName = " + path("agent.log") + "\n");
    script = path("update.pl");
    // The script is copied so that its .json answer and .record.json files, named after it, stay
    // in the temporary directory.
    vx_test::write_file(script, vx_test::read_file(VEXIL_TEST_SOURCE_DIR "/../testbed/update_script"));
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    // An account the server knows, stored as the connector keeps it.
    core_test::store_known_account(path("cache"), ks.key_file, "A1", "pw");
  }

  // The cache, common_config and updater factories capture the fixture, so an agent made from
  // these options must not outlive it.
  agent_options_t options() {
    agent_options_t o;
    o.status_monitor = [](agent_t&) { return new core_test::ready_status_monitor_t; };
    o.monitor_client = [](agent_t&) { return new core_test::silent_monitor_client_t; };
    o.server = [](agent_t&) { return new ua_server_t; };
    o.cache = [this](agent_t& a) { return cache_t::create(a, path("cache"), false); };
    o.common_config = [this](agent_t& a) {
      put("vexil32.ini", "[Common]\nKey = 1\n");
      return create_common_config_mgr(a, path("vexil32.ini"));
    };
    o.updater = [this](agent_t& a) {
      upd::updater_options_t u;
      u.script_path = script;
      u.ini_path = path("vexil32.ini");
      u.lock_default = path("upd.lock");
      return new upd::updater_subsystem_t(a, u);
    };
    o.reconfig_pause = std::chrono::milliseconds(10);
    return o;
  }

  // The next agent command with this word; the others before it are kept
  // in skipped.
  ptree next_of(const std::string& word) {
    // Bounded to 100 commands, so a chatty agent cannot keep the test here forever. A reply
    // without a line ends the search early.
    for (int i = 0; i < 100; ++i) {
      const ptree r = ks.step(R"({"do": "expect", "timeout": 30})");
      const boost::optional<const ptree&> line = r.get_child_optional("line");
      if (!line) break;
      if (line->get<std::string>("word") == word) return *line;
      skipped.push_back(line->get<std::string>("text"));
    }
    // Giving back a placeholder instead of throwing lets the caller's comparison fail with the
    // missing word in its message.
    ptree none;
    none.put("text", "<no " + word + ">");
    return none;
  }
  static std::string text_of(const ptree& line) {
    std::string text = line.get<std::string>("text");
    for (const std::string& e : vx_test::ks_strings(line, "errors")) text += " !" + e;
    // Drops everything up to the first space, so the result starts at the command word. With no
    // space, npos + 1 wraps to 0 and the whole text is kept.
    return text.substr(text.find(' ') + 1);
  }

  vx_test::ks_double_t ks;
  boost::asio::io_service io;
  std::string script;
  std::vector<std::string> skipped;
};

TEST_F(UpdaterInAgent, AnnouncementIsFetchedInstalledAndReported) {
  vx_test::write_file(script + ".json", R"({"answer": "a\nb\nc\ntimestamp", "check": true, "exit": 0})");
  auto agent = create_agent(io, AGENT_MODE_DAEMON, path("agent.conf"), "", "", options());
  std::thread runner([&] { agent->run(); });
  // Stops the agent on every way out, including an early return from a failed ASSERT, where
  // destroying a joinable thread would end the process. Declared after agent and runner, it is
  // destroyed before them.
  struct stop_t {
    std::thread& runner;
    ~stop_t() {
      ::kill(::getpid(), SIGTERM);
      runner.join();
    }
  } stop{runner};

  // The account and password must match the ones SetUp stored in the cache.
  const ptree hs = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw"}, "timeout": 30})", 40000);
  ASSERT_EQ("ready", hs.get<std::string>("phase", "")) << hs.get<std::string>("error", "") << ks.log();
  // Every connection brings the products' states.
  EXPECT_EQ("ANF_STATE 0 0 unix-freebsd-64 1 S 10-vxlbases", text_of(next_of("ANF_STATE")));

  // These sizes, 2, 3 and 5, must agree with the announcement below.
  const std::string files = "[" + vx_test::ks_json(ua_served("a", 2)) + ", " + vx_test::ks_json(ua_served("b", 3)) +
                            ", " + vx_test::ks_json(ua_served("c", 5)) + "]";
  // Set before the announcement, so the download request finds its answer ready.
  ASSERT_EQ("true", ks.step(R"({"do": "replies", "table": {"ARQ_UPDATE": {"files": )" + files +
                            R"(, "piece": 4}}})").get<std::string>("ok"));
  ASSERT_EQ("true", ks.step(R"({"do": "snf_update", "product": "10-vxlbases", "revision": 5, "number": 9,
                                "files": [{"name": "a", "size": 2}, {"name": "b", "size": 3},
                                          {"name": "c", "size": 5}]})")
                        .get<std::string>("ok"));
  // The body starts with the announced revision 5 and number 9.
  const ptree arq = next_of("ARQ_UPDATE");
  EXPECT_EQ("5 9 111", ua_body_text(arq)) << text_of(arq);
  // Ten bytes in pieces of four: three acknowledgements.
  for (int i = 0; i < 3; ++i) {
    const ptree ack = ks.step(R"({"do": "expect_ack", "timeout": 30})");
    EXPECT_EQ("true", ack.get<std::string>("ok")) << ack.get<std::string>("error", "") << " "
                                                  << ack.get<std::string>("line.text", "");
  }
  // The revision field has moved from 1 to 5, which shows the update was installed.
  EXPECT_EQ("ANF_STATE 0 0 unix-freebsd-64 5 S 10-vxlbases", text_of(next_of("ANF_STATE")));

  const std::string rec = vx_test::read_file(script + ".record.json");
  EXPECT_NE(std::string::npos, rec.find("\"files_ok\": true")) << rec;
  EXPECT_NE(std::string::npos, rec.find("\"timestamp\": true")) << rec;
  EXPECT_NE(std::string::npos, rec.find("\"--download-dir=" + path("cache/cache") + "\"")) << rec;
  // File c takes bytes 5 to 9 of the ten, so it is split between the second and third pieces, and
  // this also checks that they were joined correctly.
  EXPECT_EQ(ua_served("c", 5), get(path("cache/cache/c")));
  for (const std::string& s : skipped) EXPECT_EQ(std::string::npos, s.find("ARQ_UPDATE")) << s;
}

// The forced update lives in the saved registry, which the next launch reads:
// a registry the cache did not keep (as root the cache creates no entry) is
// a failed operation, never one reported done.
TEST_F(UpdaterInAgent, ForcedUpdateIsStoredOrReportedAsFailed) {
  // Opens the cache directory anew on each call, so it sees what was saved and not an agent's
  // memory. A failed load comes back as text starting with "none: ".
  auto stored = [this]() {
    std::string text;
    try {
      core_test::dir_cache_t(path("cache"))->load(upd::registry_entry, text);
    } catch (const std::exception& e) {
      return std::string("none: ") + e.what();
    }
    std::string out;
    for (const upd::product_descr_t& r : upd::registry_from_text(text))
      out += r.product.name + " " + std::to_string(r.product.revision) + " " + r.product.state;
    return out;
  };
  // Builds a one-shot agent and calls the forced update without run(). The cache factory from
  // options() is replaced to choose the as_root flag.
  auto run_forced = [&](bool as_root) {
    agent_options_t o = options();
    o.cache = [this, as_root](agent_t& a) { return cache_t::create(a, path("cache"), as_root); };
    auto agent = create_agent(io, AGENT_MODE_UPDATE, path("agent.conf"), "", "", o);
    return vx_test::error_of([&] { agent->force_update_failed(); });
  };

  // This case comes first, while the cache still has no registry entry, so the "none: " check
  // below can tell that nothing was written.
  const std::string refused = run_forced(true);
  EXPECT_EQ(0u, refused.find("Forced update not stored: registry not saved: ")) << refused;
  EXPECT_EQ(0u, stored().find("none: ")) << stored();

  // A failed bases update at revision 5, forced back to revision 1.
  upd::product_descr_t failed;
  failed.product.name = upd::bases_product_id;
  failed.product.revision = 5;
  failed.product.attempted_revision = 6;
  failed.product.state = 'F';
  // Stored as "10-vxlbases 5 F"; the forced update must turn it into "10-vxlbases 1 S".
  core_test::dir_cache_t(path("cache"))->store(upd::registry_entry, upd::registry_text({failed}));
  EXPECT_EQ("<no error>", run_forced(false));
  EXPECT_EQ("10-vxlbases 1 S", stored());
}

}  // namespace updater_agent_test
