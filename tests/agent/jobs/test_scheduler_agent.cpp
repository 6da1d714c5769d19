// The vexil-agent program in KS mode with a large stored schedule of at-start
// jobs and no server: the agent gives its start report within seconds and
// ends within seconds of SIGTERM whatever work it has queued; a stored set larger than
// a schedule holds is refused whole and kept aside. The figures (time to the
// start report, time from SIGTERM to the exit, peak resident memory) are
// printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/cache.h"
#include "agent/jobs/schedule_archive.h"
#include "agent/jobs/schedule_text.h"
#include "kern/gost_sign.h"
#include "kern/startup.h"
#include "platform/paths.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/support.h"

namespace scheduler_agent_test {

const std::string program = VEXIL_BINARY_DIR "/agent/vexil-agent";
const std::string component_monitor = VEXIL_BINARY_DIR "/testbed/testbed_component_monitor";
const bool as_root = ::geteuid() == 0;
// The "etc" folder holding vexil/vexil32.ini, which the agent reads from its
// fixed path: a folder of the test is mounted there, in a mount namespace
// of the monitor's own.
const std::string common_etc = boost::filesystem::path(paths::common_ini).parent_path().parent_path().string();
// Generous for a sanitized build on a loaded machine; without the bounds the
// agent needed minutes.
const std::chrono::seconds within(30);

typedef std::chrono::steady_clock steady;

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// The monitor and the agent it started; both killed on an early exit.
struct monitored_agent_t {
  vx_test::child_process_t monitor;
  pid_t agent = -1;
  bool finished = false;
  ~monitored_agent_t() {
    if (finished) return;
    if (agent > 0) ::kill(agent, SIGKILL);
    if (monitor.pid > 0) ::kill(monitor.pid, SIGKILL);
  }
};

// The peak resident memory of a process in kB (VmHWM), or -1.
long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

class SchedulerAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!as_root) GTEST_SKIP() << "the agent runs as nobody in a mount namespace: run as root";
    boost::system::error_code ec;
    boost::filesystem::create_directories(common_etc, ec);
    kern_n::base_startup();
    ASSERT_EQ(0, ::mkdir((dir / "amc").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "etc").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "etc/vexil").c_str(), 0755));
    std::ofstream(dir / "etc/vexil/vexil32.ini") << "[Daemon]\nVirusBase = " << (dir / "bases/*.vdb") << "\n";
    ::chmod((dir / "etc/vexil/vexil32.ini").c_str(), 0644);
    // An application that reports ready at once whatever the link.
    std::ofstream(dir / "amc/filter.amc") << "Application \"Content filter\" Id 5\n    Components\n"
                                             "        filterd Main\n    EndComponents\nEndApplication\n";
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(0, ::mkdir((dir / "state").c_str(), 0700));
    {
      gost_signature_t key;
      key.create_key();
      key.save_pub((dir / "ks.key").c_str());
    }
    ::chmod((dir / "ks.key").c_str(), 0644);
    std::ofstream out(dir / "agent.conf");
    // A KS server that refuses every connection: the stored schedule runs.
    out << "[EnterpriseMode]\nUseEnterpriseMode = yes\nCacheDir = " << (dir / "state")
        << "\nPublicKeyFile = " << (dir / "ks.key") << "\nServerHost = 127.0.0.1\nServerPort = 1\n"
        << "[Agent]\nPidFile = " << (dir / "state/agent.pid") << "\nMetaConfigDir = " << (dir / "amc") << "\n"
        << "[Logging]\nLevel = debug\nIPCLevel = error\nFileName = " << (dir / "state/agent.log") << "\n"
        << "[Server]\nAddress = local:" << (dir / "state/agent.sock") << "\n";
    out.close();
    ::chmod((dir / "agent.conf").c_str(), 0644);
  }

  // The cache as the agent finds it: a known account and n at-start jobs.
  void store_schedule(std::size_t n) {
    core_test::dir_cache_t cache(dir / "state");
    core_test::store_known_account(*cache, dir / "ks.key", "A1", "pw");
    std::set<scheduler::start_job_ptr_t> jobs;
    while (jobs.size() < n) {
      boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
      task->name = "job " + std::to_string(jobs.size());
      task->message = task->name;
      scheduler::start_job_ptr_t job(new scheduler::at_start_job_t);
      job->task = task;
      jobs.insert(job);
    }
    cache->store("start-schedule", scheduler::archive_text(jobs));
    if (!as_root) return;
    for (boost::filesystem::directory_iterator it(dir / "state"), end; it != end; ++it) {
      ASSERT_EQ(0, ::chown(it->path().c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
    }
    ASSERT_EQ(0, ::chown((dir / "state").c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
  }

  std::string log_text() {
    std::ifstream in(dir / "state/agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool has_aside(const std::string& entry) {
    for (boost::filesystem::directory_iterator it(dir / "state"), end; it != end; ++it)
      if (it->path().filename().string().compare(0, entry.size() + 7, entry + ".aside-") == 0) return true;
    return false;
  }

  vx_test::temp_dir_t dir;
};

TEST_F(SchedulerAgent, StartReportAndStopWithinSecondsAtAndAboveTheBound) {
  for (std::size_t jobs : {scheduler::max_schedule_jobs, scheduler::max_schedule_jobs + 1}) {
    SCOPED_TRACE(jobs);
    const bool refused = jobs > scheduler::max_schedule_jobs;
    ::unlink((dir / "state/agent.log").c_str());
    store_schedule(jobs);

    const std::vector<std::string> args{"/usr/bin/unshare",
                                        "--mount",
                                        "--propagation",
                                        "private",
                                        "sh",
                                        "-c",
                                        "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                                        dir / "etc",
                                        common_etc,
                                        component_monitor,
                                        "--user",
                                        std::to_string(vx_test::nobody_uid),
                                        "--",
                                        program,
                                        "-c",
                                        dir / "agent.conf"};
    const steady::time_point started = steady::now();
    monitored_agent_t run;
    run.monitor = vx_test::child_process_t::start(args, false);
    std::string text;
    // No server takes the connection, so the start report is the failure
    // one (the agent serves on): it comes once the subsystems started and
    // the first connection failed, which starts the stored schedule.
    while (text.find("[monitor] start report: ") == std::string::npos) {
      const std::string line = run.monitor.read_line();
      ASSERT_FALSE(line.empty()) << text << log_text();
      text += line;
      const std::size_t at = text.find("(pid ");
      if (run.agent < 0 && at != std::string::npos) run.agent = static_cast<pid_t>(std::stol(text.substr(at + 5)));
    }
    const double ready = seconds_since(started);
    ASSERT_GT(run.agent, 0) << text;
    // Work is queued: the first at-start jobs ran, or the set was refused.
    ASSERT_TRUE(vx_test::eventually(
        [&] {
          const std::string log = log_text();
          return log.find(refused ? "[Scheduler] Starting scheduling" : "[Scheduler] Sheduled log message: job ") !=
                 std::string::npos;
        },
        within, std::chrono::milliseconds(10)))
        << log_text().substr(0, 4000);
    const long rss = peak_rss_kb(run.agent);
    const steady::time_point term = steady::now();
    ::kill(run.monitor.pid, SIGTERM);
    std::string out, err;
    EXPECT_EQ(0, run.monitor.finish(out, err)) << text << out << err;
    run.finished = true;
    const double stop = seconds_since(term);
    text += out;
    const std::string log = log_text();
    std::size_t ran = 0;
    for (std::size_t at = 0; (at = log.find("Sheduled log message: job ", at)) != std::string::npos; ++at) ++ran;
    std::cout << "figures: " << jobs << " stored at-start jobs: start report after " << ready << " s, exit " << stop
              << " s after SIGTERM, peak RSS " << rss << " kB, " << ran << " jobs ran\n";
    EXPECT_NE(std::string::npos, text.find("[monitor] the agent exited with status 0")) << text;
    EXPECT_LT(ready, within.count());
    EXPECT_LT(stop, within.count()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(std::string::npos, log.find("Unhandled exception"));
    if (refused) {
      EXPECT_NE(std::string::npos, log.find("[Cache] Entry \"start-schedule\" did not load: input stream error: "
                                            "more jobs than a schedule holds: 1001, at most 1000; kept aside as "
                                            "\"start-schedule.aside-"));
      EXPECT_EQ(std::string::npos, log.find("Failed to load schedule"));
      EXPECT_TRUE(has_aside("start-schedule"));
      EXPECT_EQ(0u, ran);
    } else {
      EXPECT_GT(ran, 0u);
      EXPECT_FALSE(has_aside("start-schedule"));
    }
  }
}

}  // namespace scheduler_agent_test
