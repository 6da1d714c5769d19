// The standalone statistics upload against the statistics server double and
// the proxy double on loopback, through the real libcurl. The test drives the
// manager's timer on its own thread with io_service::run_one: after a fresh
// configure exactly one wait is pending, and each run_one is one period's end
// with its upload. Periods run in microseconds; nothing reads a clock.
#include "agent/interfaces/http_stat_mgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/core/config.h"
#include "ipc/vx_req_stat.h"
#include "kern/net_startup.h"
#include "kern/startup.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/kern/http_doubles.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace hsm_test {

const std::chrono::microseconds hsm_unit(1);

// A capture of the root log that wakes those waiting for a message.
class hsm_log_t : public vx_test::capture_logger_t {
 public:
  hsm_log_t() : capture_logger_t(LL_DEBUG3) {}
  void log(int level, const char* fmt, va_list args) override {
    capture_logger_t::log(level, fmt, args);
    std::lock_guard<std::mutex> hold(mutex_);
    changed_.notify_all();
  }
  bool wait_contains(const std::string& part) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return any_contains(part); });
  }
  // ERROR texts of the manager, in order.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& m : messages())
      if (m.first == LL_ERROR && m.second.compare(0, 15, "[HTTP stat mgr]") == 0) out.push_back(m.second);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// One form body as Python's parse_qs reads it.
struct hsm_form_t {
  std::string fields, id, total, list, scanned;
};

std::vector<vexil::postd::ObjectInfoEx> hsm_records(const std::vector<std::string>& names) {
  std::vector<vexil::postd::ObjectInfoEx> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i].object = "/home/u/file" + std::to_string(i);
    out[i].infection = names[i];
  }
  return out;
}

stat_counters_t hsm_scanned(std::uint32_t n) {
  stat_counters_t c;
  c[0] = n;
  return c;
}

class HttpStatMgr : public vx_test::temp_dir_test_t {
 protected:
  HttpStatMgr() : temp_dir_test_t("vxhsm") {}

  static void SetUpTestSuite() {
    // libcurl reads these when no proxy is set.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
    kern_n::base_startup();
    net_n::net_startup();
  }

  void TearDown() override {
    if (mgr) {
      mgr->stop();
      drain();
      mgr.reset();
    }
    server.stop();
    temp_dir_test_t::TearDown();
  }

  void serve(const std::string& answers) {
    put("script.json", answers);
    ASSERT_TRUE(server.start("stat_server.py", {path("script.json")}));
  }

  void make(std::chrono::microseconds unit = hsm_unit) {
    mgr.reset(http_stat_mgr_t::create(agent, unit));
  }

  // A configuration with the server of the double (unless it is off) and
  // these keys of the section; warnings are collected.
  void configure(const std::map<std::string, std::string>& keys, bool with_server = true) {
    config_t config;
    config.set_warning_handler([this](const std::string& w) { warnings.push_back(w); });
    if (with_server)
      config.set("StandaloneMode/StatisticsServer", "test", "127.0.0.1:" + std::to_string(server.port) + "/stat");
    for (const auto& k : keys) config.set("StandaloneMode/" + k.first, "test", k.second);
    mgr->configure(config);
  }
  void configure_all(const std::string& period) {
    configure({{"StatisticsUpdatePeriod", period}, {"StatisticsProxy", ""}, {"StatisticsProxyAuth", ""},
               {"UUID", "77"}});
  }

  // One period's end: the handler runs here, with its upload.
  std::size_t run_one() {
    agent.io.restart();
    return agent.io.run_one();
  }
  std::size_t drain() {
    agent.io.restart();
    return agent.io.run();
  }

  const std::vector<std::string>& requests() { return server.requests(); }
  bool wait_requests(std::size_t n) { return server.wait_requests(n); }

  // The bodies of these request lines through parse_qs.
  std::vector<hsm_form_t> forms(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    std::string out, err;
    EXPECT_EQ(0, vx_test::run_program({"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/agent/link/stat_forms.py"}, out, err,
                                      input))
        << err;
    std::vector<hsm_form_t> result;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      hsm_form_t f;
      std::istringstream fields(line);
      std::getline(fields, f.fields, '\t');
      std::getline(fields, f.id, '\t');
      std::getline(fields, f.total, '\t');
      std::getline(fields, f.list, '\t');
      std::getline(fields, f.scanned, '\t');
      result.push_back(f);
    }
    return result;
  }
  std::vector<hsm_form_t> forms() { return forms(requests()); }

  core_test::fake_agent_t agent{AGENT_MODE_DAEMON, false};
  hsm_log_t log;
  vx_test::root_logger_guard_t guard{&log};
  http_test::py_double_t server;
  std::vector<std::string> warnings;
  stat_source_t source;
  boost::intrusive_ptr<http_stat_mgr_t> mgr;
};

bool hsm_has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST_F(HttpStatMgr, PostsTheCountsAsOneFormAndForgetsThemOnceDelivered) {
  serve(R"([{"code": 200}])");
  make();
  configure_all("10");
  EXPECT_TRUE(warnings.empty());
  mgr->add_infections(hsm_records({"Test Virus", "Other", "Test Virus"}), source);
  mgr->add_scanned(hsm_scanned(100), source);
  mgr->add_scanned(hsm_scanned(40), source);
  ASSERT_EQ(1u, run_one());
  ASSERT_EQ(1u, requests().size());
  const std::string& req = requests()[0];
  EXPECT_TRUE(hsm_has(req, R"("method": "POST", "path": "/stat")")) << req;
  EXPECT_TRUE(hsm_has(req, R"("body": "id=77&total=3&list=Other,1,Test%20Virus,2&scanned=140")")) << req;
  for (const char* header : {R"(["User-Agent", "vexil-agent/unix"])", R"(["Pragma", "no-cache"])",
                             R"(["Cache-Control", "no-cache"])",
                             R"(["Content-Type", "application/x-www-form-urlencoded"])"})
    EXPECT_TRUE(hsm_has(req, header)) << header;
  EXPECT_TRUE(log.has(LL_DEBUG2, "[HTTP stat mgr] http response is OK"));

  // Delivered counts are gone; a period with nothing reported sends nothing
  // and waits again.
  ASSERT_EQ(1u, run_one());
  EXPECT_EQ(1u, requests().size());
  // Records of one report are counted per infection name.
  mgr->add_infections(hsm_records({"A", "B", "A"}), source);
  ASSERT_EQ(1u, run_one());
  ASSERT_EQ(2u, requests().size());
  EXPECT_TRUE(hsm_has(requests()[1], R"("body": "id=77&total=3&list=A,2,B,1&scanned=0")")) << requests()[1];
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(HttpStatMgr, WithoutServerNothingIsCountedOrArmed) {
  serve(R"([{"code": 200}])");
  make();
  const std::string line = "[HTTP stat mgr] Statistics server is not specified - will not send stat.";
  configure({}, false);
  configure({}, false);
  std::size_t lines = 0;
  for (const auto& m : log.messages()) lines += m.first == LL_DEBUG2 && m.second == line;
  EXPECT_EQ(2u, lines);
  EXPECT_EQ(0u, drain());  // no wait pending
  mgr->add_infections(hsm_records({"A"}), source);
  mgr->add_scanned(hsm_scanned(5), source);

  // Turned on afterwards: what came while off was not counted.
  configure_all("10");
  ASSERT_EQ(1u, run_one());
  EXPECT_TRUE(requests().empty());

  // Turned off again: the pending wait is cancelled, the reports ignored.
  configure({}, false);
  mgr->add_infections(hsm_records({"A"}), source);
  EXPECT_EQ(1u, drain());  // only the cancelled wait
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpStatMgr, PeriodOutsideItsRangeFallsBackToTen) {
  // The period shows through the server's "too short" answer, which doubles it.
  serve(R"([{"code": 593, "reason": "Too Short"}])");
  struct case_t {
    const char* value;
    bool warned;
    const char* next;
  } const cases[] = {
      {"4", true, "20"},   {"1000001", true, "20"}, {"-1", true, "20"},     {"x", true, "20"},
      {"7,8", true, "20"}, {"5", false, "10"},      {"1000000", false, "1000000"},
  };
  for (const auto& c : cases) {
    warnings.clear();
    log.clear();
    make();
    configure_all(c.value);
    if (c.warned) {
      ASSERT_EQ(1u, warnings.size()) << c.value;
      const std::string tail = ". Default value (10) used.";
      EXPECT_EQ(tail, warnings[0].substr(warnings[0].size() - std::min(warnings[0].size(), tail.size())))
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << c.value;
    }
    mgr->add_scanned(hsm_scanned(1), source);
    ASSERT_EQ(1u, run_one());
    EXPECT_EQ(std::vector<std::string>(
                  {std::string("[HTTP stat mgr] Failed to send stat: Update interval too short. New interval: ") +
                   c.next}),
              log.errors())
        << c.value;
    mgr->stop();
    drain();
  }
}

TEST_F(HttpStatMgr, TooShortDoublesThePeriodUpToTheLargestSetting) {
  serve(R"([{"code": 593, "reason": "Too Short"}])");
  make();
  configure_all("10");
  mgr->add_scanned(hsm_scanned(1), source);
  ASSERT_EQ(1u, run_one());
  ASSERT_EQ(1u, run_one());  // the counts were kept: sent again
  const std::string prefix = "[HTTP stat mgr] Failed to send stat: Update interval too short. New interval: ";
  EXPECT_EQ(std::vector<std::string>({prefix + "20", prefix + "40"}), log.errors());

  // A reconfiguration brings the configured period back.
  log.clear();
  configure_all("10");
  agent.io.restart();
  ASSERT_EQ(1u, agent.io.poll_one());  // the cancelled wait
  ASSERT_EQ(1u, run_one());
  EXPECT_EQ(std::vector<std::string>({prefix + "20"}), log.errors());

  // Doubling stops at 1000000 (a signed 32-bit period would overflow).
  log.clear();
  configure_all("600000");
  agent.io.restart();
  ASSERT_EQ(1u, agent.io.poll_one());
  ASSERT_EQ(1u, run_one());
  ASSERT_EQ(1u, run_one());
  EXPECT_EQ(std::vector<std::string>({prefix + "1000000", prefix + "1000000"}), log.errors());
  // Each upload: HTTP/1.1, then the client's HTTP/1.0 retry of a 5xx answer.
  EXPECT_EQ(10u, requests().size());
}

TEST_F(HttpStatMgr, FailedUploadKeepsItsCountsWithThoseReportedMeanwhile) {
  const std::string gate = path("gate");
  ASSERT_EQ(0, ::mkfifo(gate.c_str(), 0600));
  serve(R"([{"code": 404, "reason": "Not Found", "gate": ")" + gate + R"("}, {"code": 200}])");
  make();
  configure_all("10");
  mgr->add_infections(hsm_records({"A", "B"}), source);
  mgr->add_scanned(hsm_scanned(3), source);
  vx_test::guarded_thread_t upload([this] { run_one(); }, [this] { mgr->stop(); });
  // The server holds its answer until the newer reports are in.
  ASSERT_TRUE(wait_requests(1));
  mgr->add_infections(hsm_records({"A", "C"}), source);
  mgr->add_scanned(hsm_scanned(4), source);
  const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, ::write(fd, "\n", 1));
  ::close(fd);
  upload.join();
  EXPECT_EQ(std::vector<std::string>({"[HTTP stat mgr] Failed to send stat: Server responded with code 404: Not Found"}),
            log.errors());
  ASSERT_EQ(1u, run_one());
  ASSERT_EQ(2u, requests().size());
  EXPECT_TRUE(hsm_has(requests()[0], R"("body": "id=77&total=2&list=A,1,B,1&scanned=3")")) << requests()[0];
  EXPECT_TRUE(hsm_has(requests()[1], R"("body": "id=77&total=4&list=A,2,B,1,C,1&scanned=7")")) << requests()[1];
}

// The reason phrase is the server's: logged escaped, on the one line.
TEST_F(HttpStatMgr, TheServersReasonIsLoggedEscaped) {
  serve(R"([{"code": 404, "reason": "Not\u001b[2J\tFound 100%"}])");
  make();
  configure_all("10");
  mgr->add_scanned(hsm_scanned(1), source);
  ASSERT_EQ(1u, run_one());
  EXPECT_EQ(std::vector<std::string>(
                {"[HTTP stat mgr] Failed to send stat: Server responded with code 404: Not%1B[2J%09Found 100%"}),
            log.errors());
}

TEST_F(HttpStatMgr, StopCancelsThePendingWaitAndSendsNothing) {
  serve(R"([{"code": 200}])");
  make(std::chrono::minutes(1));
  configure_all("10");
  mgr->add_infections(hsm_records({"A"}), source);
  mgr->stop();
  // Only the cancelled wait is left, and it sends nothing.
  EXPECT_EQ(1u, drain());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(HttpStatMgr, StopDropsAStalledUploadAtOnceAndKeepsItsCounts) {
  serve(R"([{"code": 200, "mode": "stall"}, {"code": 200}])");
  make();
  configure_all("10");
  mgr->add_infections(hsm_records({"A"}), source);
  std::atomic<bool> ended{false};
  vx_test::guarded_thread_t upload(
      [&] {
        run_one();
        ended = true;
      },
      [this] { mgr->stop(); });
  ASSERT_TRUE(wait_requests(1));
  mgr->stop();
  // The client asks the stop from its progress callback, about once a
  // second: far below its 180 s low-speed limit.
  ASSERT_TRUE(log.wait_contains("[HTTP stat mgr] Failed to send stat: "));
  upload.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(0u, drain());  // nothing armed after stop

  // The counts of the interrupted upload went back.
  configure_all("10");
  ASSERT_EQ(1u, run_one());
  ASSERT_EQ(2u, requests().size());
  EXPECT_TRUE(hsm_has(requests()[1], R"("body": "id=77&total=1&list=A,1&scanned=0")")) << requests()[1];
}

TEST_F(HttpStatMgr, ReportedNamesCannotAddOrChangeFormFields) {
  serve(R"([{"code": 200}])");
  make();
  configure_all("10");
  mgr->add_infections(hsm_records({"a&b=1", "x+y", "50%", "t v", "\xE9", "p,q"}), source);
  ASSERT_EQ(1u, run_one());
  const auto f = forms();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ("4", f[0].fields);
  EXPECT_EQ("77", f[0].id);
  EXPECT_EQ("6", f[0].total);
  EXPECT_EQ("0", f[0].scanned);
  // Byte order of the names; "p,q" stays ambiguous as a list item.
  EXPECT_EQ("50%,1,a&b=1,1,p,q,1,t v,1,x+y,1,\xE9,1", f[0].list);
  EXPECT_TRUE(hsm_has(requests()[0], "t%20v")) << requests()[0];
}

TEST_F(HttpStatMgr, ProxyCredentialsGoThroughButNeverIntoTheLog) {
  serve(R"([{"code": 200}])");
  http_test::py_double_t proxy;
  ASSERT_TRUE(proxy.start("http_proxy.py", {"u:secret"}));
  make();
  configure({{"StatisticsUpdatePeriod", "10"},
             {"StatisticsProxy", "127.0.0.1:" + std::to_string(proxy.port)},
             {"StatisticsProxyAuth", "u:secret"},
             {"UUID", "77"}});
  mgr->add_scanned(hsm_scanned(1), source);
  ASSERT_EQ(1u, run_one());
  EXPECT_TRUE(log.has(LL_DEBUG2, "[HTTP stat mgr] http response is OK"));
  ASSERT_EQ(1u, requests().size());
  const std::vector<std::string> via = proxy.requests();
  ASSERT_FALSE(via.empty());
  EXPECT_TRUE(hsm_has(via.back(), R"("proxy_authorization": "Basic dTpzZWNyZXQ=")")) << via.back();
  // DEBUG3 shows the client's headers: credentials are hidden there too.
  EXPECT_TRUE(log.any_contains("Proxy-Authorization: <hidden>"));
  for (const auto& l : log.lines()) {
    EXPECT_FALSE(hsm_has(l, "secret")) << l;
    EXPECT_FALSE(hsm_has(l, "dTpzZWNyZXQ")) << l;
  }
  for (const auto& w : warnings) EXPECT_FALSE(hsm_has(w, "secret")) << w;
}

TEST_F(HttpStatMgr, CountsUnderLoadAddUpToWhatWasReported) {
  // Answers that succeed and fail in a fixed random order, then success.
  std::mt19937 random(7);
  std::vector<int> codes;
  std::string script = "[";
  for (int i = 0; i < 40; ++i) {
    const int code = random() % 3 == 0 ? 200 : random() % 2 ? 404 : 500;
    codes.push_back(code);
    script += R"({"code": )" + std::to_string(code) + "}, ";
  }
  script += R"({"code": 200}])";
  codes.push_back(200);
  serve(script);
  make();
  configure_all("5");

  std::atomic<bool> done{false};
  vx_test::guarded_thread_t uploads(
      [&] {
        while (!done) run_one();
      },
      [&] {
        done = true;
        mgr->stop();
        agent.io.post([] {});
      });
  std::atomic<std::size_t> seen{0};
  const std::vector<std::string> names = {"A", "B", "C"};
  std::vector<std::uint64_t> added(3, 0);
  std::vector<std::unique_ptr<vx_test::guarded_thread_t>> adders;
  for (std::size_t t = 0; t < 3; ++t)
    adders.emplace_back(new vx_test::guarded_thread_t(
        [&, t] {
          stat_source_t s;
          // Until the uploads have gone on for a while.
          while (seen < 25) {
            mgr->add_infections(hsm_records({names[t]}), s);
            mgr->add_scanned(hsm_scanned(1), s);
            ++added[t];
          }
        },
        [&] { seen = 25; }));
  for (std::size_t n = 1; n <= 25; ++n) {
    ASSERT_TRUE(wait_requests(n));
    seen = n;
  }
  for (auto& a : adders) a->join();
  done = true;
  agent.io.post([] {});  // wakes a run_one waiting for the next period
  uploads.join();
  agent.io.restart();
  agent.io.poll();
  // Until a period sends nothing, every count held is posted.
  for (int i = 0; i < 100; ++i) {
    const std::size_t before = requests().size();
    run_one();
    if (requests().size() == before) break;
  }
  const auto f = forms();
  ASSERT_EQ(requests().size(), f.size());
  std::map<std::string, std::uint64_t> posted;
  std::uint64_t scanned = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (codes[std::min(i, codes.size() - 1)] != 200) continue;
    scanned += std::stoull(f[i].scanned);
    std::istringstream list(f[i].list);
    std::string name, count;
    while (std::getline(list, name, ',') && std::getline(list, count, ',')) posted[name] += std::stoull(count);
  }
  EXPECT_EQ(added[0] + added[1] + added[2], scanned);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(added[t], posted[names[t]]) << names[t];
  EXPECT_EQ(200, codes[std::min(f.size() - 1, codes.size() - 1)]);
}

}  // namespace hsm_test
