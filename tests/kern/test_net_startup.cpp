// Network layer start-up: the TLS libraries opened by name (with stand-in
// libraries that record their calls), the DNS debug switch, the process-wide
// start-up and the agent program starting and ending with it.
#include "kern/net_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "kern/dns_cache.h"
#include "kern/startup.h"
#include "platform/host.h"
#include "tests/support/log_capture.h"

namespace net_startup_test {

using root_guard_t = vx_test::root_logger_guard_t;
using written_lines_logger_t = vx_test::capture_logger_t;

// Only text closed by a newline counts as a line: "a\nb\nc" gives "a" and "b". Empty text gives an
// empty list, which is what the checks for no recorded call rely on.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type at = 0, nl;
  while ((nl = text.find('\n', at)) != std::string::npos) {
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Gives each test a fresh directory and tells the stub libraries, through an environment variable,
// which file to record their calls in. The variable is removed again before the directory's own
// tear-down, so later tests in the process do not inherit a stale path.
class tls_stub_test_t : public vx_test::temp_dir_test_t {
 protected:
  tls_stub_test_t() : vx_test::temp_dir_test_t("vx_tls_stub_") {}
  void SetUp() override {
    // The base set-up goes first because path() names a file in the directory that it prepares.
    vx_test::temp_dir_test_t::SetUp();
    log_path = path("calls");
    ::setenv("VX_TLS_STUB_LOG", log_path.c_str(), 1);
    // The most detailed level is let through, so that an empty log later means nothing was said
    // rather than that it was filtered.
    log.set_level(LL_DEBUG3);
  }
  void TearDown() override {
    ::unsetenv("VX_TLS_STUB_LOG");
    vx_test::temp_dir_test_t::TearDown();
  }
  // The calls recorded since the last take.
  std::vector<std::string> take_calls() {
    // The file is read and then removed, so each take returns just the calls made since the one
    // before and start and stop can be checked apart.
    std::vector<std::string> calls = split_lines(get(log_path));
    ::unlink(log_path.c_str());
    return calls;
  }
  // The third member is the directory of the built stubs, so a test needs to give bare file names
  // only.
  static net_n::openssl_libs_t::names_t names(const char* crypto, const char* ssl) {
    return net_n::openssl_libs_t::names_t{crypto, ssl, VEXIL_TLS_STUB_DIR};
  }

  std::string log_path;
  // Captures nothing until a test installs it as the root logger through root_guard_t.
  written_lines_logger_t log{LL_INFO};
};

// The first seeding covers a utsname structure and 24 more bytes. The size is computed because it
// depends on the platform; with the usual 390 bytes on Linux the text is "RAND_seed 414".
const std::string seed1 = "RAND_seed " + std::to_string(sizeof(utsname) + 24);

TEST_F(tls_stub_test_t, OldLibrariesAreInitialisedSeededAndCleanedUpInOrder) {
  net_n::openssl_libs_t libs;
  libs.start(names("libvxstub_crypto.so", "libvxstub_ssl.so"));
  // These are assertions because the call lists below mean nothing if a library was not opened.
  ASSERT_TRUE(libs.crypto_loaded());
  ASSERT_TRUE(libs.ssl_loaded());
  EXPECT_FALSE(libs.self_managed());
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"SSL_library_init", "OPENSSL_add_all_algorithms_noconf",
                                      "SSL_load_error_strings", seed1, "RAND_seed 24"}));
  libs.stop();
  // Comparing whole vectors checks order and number of calls, not just their names;
  // ERR_remove_state has to appear both first and last.
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{
                "ERR_remove_state 0", "ENGINE_cleanup", "CONF_modules_free",
                "CONF_modules_unload 1", "ERR_free_strings", "EVP_cleanup", "EVP_PBE_cleanup",
                "CRYPTO_cleanup_all_ex_data", "BIO_sock_cleanup", "ASN1_STRING_TABLE_cleanup",
                "RAND_cleanup", "OBJ_cleanup", "OBJ_NAME_cleanup -1", "X509_TRUST_cleanup",
                "X509_PURPOSE_cleanup", "X509V3_EXT_cleanup", "ERR_remove_state 0"}));
  EXPECT_FALSE(libs.crypto_loaded());
  EXPECT_FALSE(libs.ssl_loaded());
}

TEST_F(tls_stub_test_t, SelfInitialisingLibrariesAreOnlySeeded) {
  net_n::openssl_libs_t libs;
  // The SSL stub is the same as in the previous test, so it is the crypto library alone that turns
  // self_managed on and drops the initialisation calls.
  libs.start(names("libvxstub_crypto_selfinit.so", "libvxstub_ssl.so"));
  EXPECT_TRUE(libs.self_managed());
  EXPECT_EQ(take_calls(), (std::vector<std::string>{seed1, "RAND_seed 24"}));
  // A library that set itself up is also left to clean up after itself, so stop records nothing.
  libs.stop();
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(tls_stub_test_t, MissingLibrariesMeanNoCall) {
  struct case_t {
    const char* crypto;
    const char* ssl;
    bool crypto_loaded;
  } cases[] = {
      {"libvxstub_crypto.so", "libvxstub_absent.so", true},
      {"libvxstub_absent.so", "libvxstub_absent2.so", false},
  };
  // Opening a present library may trace its optional probes; a missing
  // library is never mentioned.
  for (const case_t& c : cases) {
    // The guard is declared before libs and therefore destroyed after it, so the capture logger
    // stays in place for the whole life of libs.
    root_guard_t g(&log);
    log.clear();
    net_n::openssl_libs_t libs;
    libs.start(names(c.crypto, c.ssl));
    EXPECT_EQ(libs.crypto_loaded(), c.crypto_loaded) << c.crypto;
    EXPECT_FALSE(libs.ssl_loaded());
    libs.stop();
    // This holds for the first row too: with the crypto library open but no SSL library, neither
    // seeding nor cleanup takes place.
    EXPECT_TRUE(take_calls().empty()) << c.crypto;
    if (!c.crypto_loaded) {
      EXPECT_TRUE(log.lines().empty()) << (log.lines().empty() ? "" : log.lines()[0]);
    }
  }
}

// These functions have the shape of getenv and are passed in its place, so the switch is tested
// without changing the real environment.
const char* lookup_empty(const char*) { return ""; }
const char* lookup_one(const char*) { return "1"; }
const char* lookup_none(const char*) { return nullptr; }
// A plain function pointer cannot carry state, so the requested name is left in this global.
std::string asked_name;
const char* lookup_record(const char* name) {
  asked_name = name;
  return nullptr;
}

TEST(NetStartup, DebugSwitchFollowsThePresenceOfTheVariable) {
  // An empty value still switches debugging on; only a null result, meaning the variable is not
  // set, leaves it off.
  EXPECT_TRUE(net_n::dns_debug_from_env(lookup_empty));
  EXPECT_TRUE(net_n::dns_debug_from_env(lookup_one));
  EXPECT_FALSE(net_n::dns_debug_from_env(lookup_none));
  EXPECT_FALSE(net_n::dns_debug_from_env(lookup_record));
  EXPECT_EQ(asked_name, "VXLCSD_DEBUG_DNS");
}

TEST(NetStartup, ProcessStartUpPreparesTheLayerOnce) {
  kern_n::base_startup();
  net_n::net_startup();
  // The second call must be harmless: the strings and the banner below are checked after both.
  net_n::net_startup();
  EXPECT_EQ(net_n::lstr_form_urlencoded.size(), 33u);
  EXPECT_EQ(net_n::lstr_Proto.size(), 7u);
  EXPECT_EQ(std::string(net_n::lstr_CRLF.data(), net_n::lstr_CRLF.size()), "\r\n");
  EXPECT_EQ(std::string(net_n::net_banner()),
            "Vexil Network Layer  Build 7.00.0.201209120 (" + platform::system_name() + "/x64)");
  // Start-up by itself must leave the DNS cache unstarted.
  EXPECT_FALSE(dns::cache::started());
}

// The agent runs the start-up and the exit; the sanitizers would report a
// fault of either on standard error.
TEST(NetStartup, AgentStartsAndEndsCleanly) {
  std::string out, err;
  // env sets the variable to an empty value, which counts as present, so the agent also goes
  // through start-up with DNS debugging on.
  const int status =
      vx_test::run_program({"/usr/bin/env", "VXLCSD_DEBUG_DNS=", VEXIL_BINARY_DIR "/agent/vexil-agent", "--version"},
                           out, err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

}  // namespace net_startup_test
